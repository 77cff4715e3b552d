// commands.h -- the cvdk commands; each takes its own argv (argv[0] is the command's name).
#pragma once

#include "cli.h"

namespace cvdk {

// sign MESSAGE: a SIGN request; the module rewrites MESSAGE with the signature field in front.
int RunSign(int argc, char* argv[], GlobalOptions& global);

// verify MESSAGE: a VERIFY request; success when the verdict is pass.
int RunVerify(int argc, char* argv[], GlobalOptions& global);

// request [TEXT]: a raw request from the argument or standard input, passed on unchanged.
int RunRequest(int argc, char* argv[], GlobalOptions& global);

// keygen --out FILE: a new RSA or Ed25519 key file and the TXT record to publish.
int RunKeygen(int argc, char* argv[], GlobalOptions& global);

// testkey DOMAIN SELECTOR KEYFILE: whether the published key record matches the key file.
int RunTestkey(int argc, char* argv[], GlobalOptions& global);

}  // namespace cvdk
