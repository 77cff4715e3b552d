// milter_filter.h -- the libmilter callbacks: sign mail of internal senders, verify the rest.
#pragma once

#include <string>

#include "milter_config.h"

namespace cvdk {

// Registers the callbacks with libmilter. config is read by every connection's thread and must
// stay unchanged until smfi_main returns. Returns false with error set when libmilter refuses.
bool RegisterFilter(const MilterConfig& config, std::string& error);

}  // namespace cvdk
