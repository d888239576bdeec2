// Compiled as C++11 with warnings as errors: each public header stands on its own, the C
// interface's as C++ too.
#include <nodra/nodra.h>
#include <nodra/nodra_interface.h>

static_assert(sizeof(FrameCallBack) == sizeof(void (*)()), "FrameCallBack is a plain function pointer");
