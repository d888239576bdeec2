// Fixture for the layering check: a public header, above transport/ and below session/.
#include "nodra.h"
