// Link control and identity: the calls an application makes around its commands.
#include <cstring>

#include "pellam.h"
#include "talvex.h"

#if defined(_WIN32)
#include <windows.h>

// Loading, unloading and thread notifications have nothing to set up: the library keeps no state.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

namespace {
constexpr char kVersion[] = "V1.5";
}

extern "C" {

TALVEX_API int TALVEX_CALL TALVEX_init(void) { return link_init(); }

TALVEX_API int TALVEX_CALL TALVEX_Reset(void) { return link_reset(); }

TALVEX_API void TALVEX_CALL TALVEX_exit(void) {}

TALVEX_API void TALVEX_CALL TALVEX_GetDllVer(char* ver) { std::memcpy(ver, kVersion, sizeof kVersion); }

}  // extern "C"
