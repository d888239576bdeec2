// Compiled as C++11 with warnings as errors: the public header stands on its own.
#include <nodra/nodra_interface.h>

static_assert(sizeof(FrameCallBack) == sizeof(void (*)()), "FrameCallBack is a plain function pointer");
