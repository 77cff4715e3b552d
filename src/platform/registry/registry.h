// registry.h -- the registry calls of the lookup-flags reader: Windows' own, or the stand-in.
#pragma once

#ifdef _WIN32
// RegOpenKeyExA, RegQueryValueExA, RegCloseKey and HKEY_LOCAL_MACHINE as Windows declares them.
#include <windows.h>
#else
#include "platform/registry/registry_linux.h"
#endif
