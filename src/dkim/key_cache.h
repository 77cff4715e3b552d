// key_cache.h -- parsed keys, kept while the module is loaded.
#pragma once

#include <memory>
#include <string_view>

#include "platform/crypto.h"

namespace cvdk {

// Shorter RSA keys are refused on both sides (RFC 8301 3.2): they can be factored.
constexpr int kMinimumKeyBits = 1024;

// The private key of a PEM text: exactly one of the two is set.
struct SigningKey {
    SharedPrivateKey rsa;
    SharedEd25519PrivateKey ed25519;
};
using SharedSigningKey = std::shared_ptr<const SigningKey>;

// The RSA or Ed25519 private key in pemText (unencrypted PEM), parsed on first sight of exactly
// this text and shared afterwards; nullptr when the text holds neither. Whether it may sign is
// the caller's to judge (IsUsableRsaKey). Failures are not remembered.
SharedSigningKey CachedPrivateKey(std::string_view pemText);

// The RSA public key whose DER SubjectPublicKeyInfo is base64 keyData (a key record's p= value,
// without line breaks), decoded on first sight of exactly this text; nullptr when undecodable or
// not RSA. Its size is the caller's to judge.
SharedPublicKey CachedPublicKey(std::string_view keyData);

// The Ed25519 public key whose 32 bytes are base64 keyData (RFC 8463), cached the same way;
// nullptr when the text does not decode to exactly 32 bytes, when they encode a point of small
// order (under such a key anybody can sign), or the platform has no Ed25519.
SharedEd25519PublicKey CachedEd25519PublicKey(std::string_view keyData);

// RSA of at least kMinimumKeyBits: the only RSA keys that sign or verify.
bool IsUsableRsaKey(const RsaPrivateKey& key);
bool IsUsableRsaKey(const RsaPublicKey& key);

#ifdef _WIN32
// Empties the tables and every thread's front of them, whether the thread still runs or not, so
// that the parsed keys (and the CNG handles inside them) leave with the module; keys that a
// caller still holds stay valid. For the module's unload (DllMain), while no other thread looks a
// key up; a later lookup starts afresh. A Windows thread's front is released as it ends anyway.
void ReleaseKeyCaches();

// For the process's exit, when nothing is released: leaves this thread's front to the system, so
// that no callback of the module's runs for it once the module has been detached.
void LeaveKeyCachesAtExit();
#endif

}  // namespace cvdk
