// key_pair.cpp -- the DNS key record that publishes a key's public half, and its zone-file line.
#include "key_pair.h"

namespace cvdk {
namespace {

constexpr size_t kMaxCharacterString = 255;

}  // namespace

std::string KeyRecordText(const KeyPair& keyPair) {
    std::string text =
        keyPair.type == KeyType::kEd25519 ? "v=DKIM1; k=ed25519; p=" : "v=DKIM1; k=rsa; p=";
    text += keyPair.publicKeyBase64;
    return text;
}

std::string ZoneFileLine(std::string_view selector, std::string_view domain,
                         std::string_view recordText) {
    if (!domain.empty() && domain.back() == '.') {
        domain.remove_suffix(1);  // the owner name is written absolute below
    }
    std::string line;
    line += selector;
    line += "._domainkey.";
    line += domain;
    line += ". IN TXT (";
    for (size_t at = 0; at < recordText.size(); at += kMaxCharacterString) {
        line += " \"";
        line += recordText.substr(at, kMaxCharacterString);
        line += '"';
    }
    line += " )";
    return line;
}

}  // namespace cvdk
