// key_record_match.cpp -- whether a published key record holds the public half of a private key.
#include "key_record_match.h"

#include <optional>

#include "dkim/tag_list.h"
#include "platform/crypto.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

// What is signed and verified to compare the keys: any text will do, as only a key's own
// public half verifies its signature.
constexpr std::string_view kProbe = "cvdk testkey: does the published key verify this?";

bool RsaKeysMatch(const RsaPrivateKey& privateKey, const RsaPublicKey& publicKey) {
    Digest digest;
    if (!digest.Start(DigestKind::kSha256) || !digest.Update(kProbe)) {
        return false;
    }
    const std::optional<std::string> hash = digest.Finish();
    if (!hash) {
        return false;
    }
    const std::optional<std::string> signature = SignDigest(privateKey, DigestKind::kSha256, *hash);
    return signature && VerifyDigest(publicKey, DigestKind::kSha256, *hash, *signature);
}

bool Ed25519KeysMatch(const Ed25519PrivateKey& privateKey, const Ed25519PublicKey& publicKey) {
    const std::optional<std::string> signature = SignEd25519(privateKey, kProbe);
    return signature && VerifyEd25519(publicKey, kProbe, *signature);
}

RecordCheck Mismatch(std::string detail) {
    return RecordCheck{RecordMatch::kDoesNotMatch, std::move(detail), false};
}

}  // namespace

RecordCheck MatchKeyRecord(std::string_view keyRecord, const SigningKey& key) {
    const std::optional<std::string> version = KeyRecordTag(keyRecord, "v");
    std::optional<std::string> keyData = KeyRecordTag(keyRecord, "p");
    if ((version && TrimFoldingBlanks(*version) != "DKIM1") || !keyData) {
        return RecordCheck{RecordMatch::kNoKeyRecord,
                           version ? "v=" + *version + " is not DKIM1" : "it has no p= tag", false};
    }
    std::erase(*keyData, ' ');  // as the verifier takes p=
    const bool testing = [&] {
        const std::optional<std::string> flags = KeyRecordTag(keyRecord, "t");
        return flags && flags->find('y') != std::string::npos;
    }();
    if (keyData->empty()) {
        return Mismatch("its p= is empty: the key is revoked");
    }
    const std::optional<std::string> keyType = KeyRecordTag(keyRecord, "k");
    const std::string recordType =
        keyType ? std::string(TrimFoldingBlanks(*keyType)) : std::string("rsa");
    const std::string fileType = key.ed25519 ? "ed25519" : "rsa";
    if (!EqualsNoCase(recordType, fileType)) {
        return Mismatch("it says k=" + recordType + ", and the key file holds " +
                        (key.ed25519 ? "an Ed25519 key" : "an RSA key"));
    }
    RecordCheck check{RecordMatch::kDoesNotMatch, "", testing};
    if (key.ed25519) {
        const SharedEd25519PublicKey published = CachedEd25519PublicKey(*keyData);
        if (!published) {
            check.detail = "its p= is no Ed25519 public key (32 bytes in base64)";
        } else if (!Ed25519KeysMatch(*key.ed25519, *published)) {
            check.detail = "it publishes another Ed25519 key";
        } else {
            check = RecordCheck{RecordMatch::kMatches, "ed25519", testing};
        }
        return check;
    }
    const SharedPublicKey published = CachedPublicKey(*keyData);
    if (!published) {
        check.detail = "its p= is no RSA public key (a DER SubjectPublicKeyInfo in base64)";
    } else if (!RsaKeysMatch(*key.rsa, *published)) {
        check.detail =
            "it publishes another RSA key (" + std::to_string(KeyBits(*published)) + " bits)";
    } else {
        check = RecordCheck{RecordMatch::kMatches,
                            "rsa, " + std::to_string(KeyBits(*published)) + " bits", testing};
    }
    return check;
}

}  // namespace cvdk
