// commands.h -- the cvdk commands, on either side of the line between the module and the core.
#pragma once

#include "cli.h"
#include "verify_request.h"

namespace cvdk {

// The commands that speak for the module. They reach DKIM only through the module that
// ModuleHost loads, so that every reply and verdict they print is that module's; the test
// cvdk_one_engine checks that their code refers to nothing of the core. Each Run* takes its own
// argv (argv[0] is the command's name).

// sign MESSAGE: a SIGN request; the module rewrites MESSAGE with the signature field in front.
int RunSign(int argc, char* argv[], GlobalOptions& global);

// verify MESSAGE: a VERIFY request; success when the verdict is pass.
int VerifyThroughModule(const VerifyRequest& request, const GlobalOptions& global);

// request [TEXT]: a raw request from the argument or standard input, passed on unchanged.
int RunRequest(int argc, char* argv[], GlobalOptions& global);

// The commands judged by the engine built into cvdk, for what the module's interface does not
// hand out. They load no module and refuse --module.

// verify --results MESSAGE: every signature checked under cvdk-milter's rules; success when one
// passes.
int VerifyWithBuiltInEngine(const VerifyRequest& request);

// testkey DOMAIN SELECTOR KEYFILE: whether the published key record matches the key file.
int RunTestkey(int argc, char* argv[], GlobalOptions& global);

// arc-sign MESSAGE: a new ARC set sealed in front of the message.
int RunArcSign(int argc, char* argv[], GlobalOptions& global);

// arc-verify MESSAGE: the ARC chain's status and each set's verdict; success when cv=pass.
int RunArcVerify(int argc, char* argv[], GlobalOptions& global);

// keygen --out FILE: a new RSA or Ed25519 key file and the TXT record to publish, made by the
// platform's library; no engine judges anything.
int RunKeygen(int argc, char* argv[], GlobalOptions& global);

}  // namespace cvdk
