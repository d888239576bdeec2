// Fixture for the layering check: not even the public headers are below protocol/.
#include <nodra/nodra_interface.h>
#include "protocol/frame.h"
