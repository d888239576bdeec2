// The DLL's load hook. The library keeps no state beyond the handles hosts create, so there is
// nothing to set up or tear down on any notification.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return TRUE;
}
