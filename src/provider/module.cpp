// module.cpp -- anchors the shared module, which is the core archive linked whole; on Windows also
// its entry point for the loader, which gives back what the module holds as it is unloaded.
#include "cvdomainkeys.h"

#ifdef _WIN32
#include <windows.h>

#include "dkim/key_cache.h"
#include "platform/crypto.h"

namespace __gnu_cxx {
// libstdc++'s own release of its emergency pool for exceptions thrown when memory runs out
// (18.5 KB taken as the module is loaded, which nothing else gives back).
void __freeres();
}  // namespace __gnu_cxx

// FreeLibrary (DLL_PROCESS_DETACH, no reserved pointer): nothing of the module runs afterwards and
// no thread is inside it, since a host does not unload what it is calling, so all it holds goes:
// the parsed keys and every thread's front of them, then the providers they were made with, then
// the runtime's pool. At the process's exit (reserved pointer set) the other threads have been
// stopped wherever they were, maybe holding the locks these take, and Windows takes back
// everything anyway: nothing is released, and only the exiting thread's front is left to the
// system. CV_CleanUp releases nothing, as another thread may still be in CV_Execute when a host
// calls it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_DETACH) {
        return TRUE;
    }
    if (reserved != nullptr) {
        cvdk::LeaveKeyCachesAtExit();
        return TRUE;
    }
    cvdk::ReleaseKeyCaches();
    cvdk::ReleaseCryptoProviders();
    __gnu_cxx::__freeres();
    return TRUE;
}
#endif
