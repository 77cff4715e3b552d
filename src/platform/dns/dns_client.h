// dns_client.h -- the DNS client calls of the TXT lookup: Windows' own, or the stand-in elsewhere.
#pragma once

#ifdef _WIN32
#include "platform/dns/dns_client_windows.h"
#else
#include "platform/dns/dns_client_linux.h"
#endif
