// request.h -- carries out one SIGN or VERIFY request of the host.
#pragma once

#include <cstdint>

namespace cvdk {

// Reads the tagged request, reads the message file and runs the command. Returns 1 when an engine
// was called (its outcome is in the reply: "<SIGNATURE>...</SIGNATURE>", "<RESULT>n</RESULT>", or
// empty when signing failed), 0 when the request cannot be carried out (reply empty). reply holds
// *replySize bytes; nothing is written past min(*replySize, 1024) for a verdict or past
// *replySize for a signature. An empty reply always means that the message file is unchanged.
int32_t ExecuteRequest(const char* request, char* reply, const uint32_t* replySize);

}  // namespace cvdk
