// Fixture for the layering check: transport/ may include protocol/, not session/.
#include "protocol/frame.h"
#include "../session/session.h"
