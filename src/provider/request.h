// request.h -- carries out one SIGN or VERIFY request of the host.
#pragma once

#include <cstdint>

namespace cvdk {

// Reads the tagged request, reads the message file and runs the command. Returns 1 when an engine
// was called (its outcome is in the reply: "<SIGNATURE>...</SIGNATURE>", "<RESULT>n</RESULT>", or
// empty when signing failed), 0 when the request cannot be carried out (reply empty). reply holds
// *replySize bytes; nothing is written past min(*replySize, 1024) for a verdict or past
// *replySize for a signature. An empty reply always means that the message file is unchanged.
// A SIGN holds the message file locked (within this process and against other processes) from
// reading it to replacing it, so SIGNs of one file take turns; it refuses (0) a message path that
// is a symbolic link or names no regular file, and a copy it cannot give the message's owner,
// group and mode. DOMAIN, SELECTOR, IDENTITY and SENDER lose CR, LF, SP and HT at both ends; one
// with a control byte left inside refuses the request (0), whatever the command.
int32_t ExecuteRequest(const char* request, char* reply, const uint32_t* replySize);

}  // namespace cvdk
