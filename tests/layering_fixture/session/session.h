// Fixture for the layering check: session/ may include every layer below it.
#include <nodra/nodra.h>
#include "protocol/frame.h"
#include "transport/endpoint.h"
