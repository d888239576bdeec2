// Fixture for the layering check: protocol/ may include only its own headers and the system's.
#include <cstdint>
#include "frame_detail.h"
#include "transport/endpoint.h"
