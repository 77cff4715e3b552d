// key_record.cpp -- the one key record among a key name's TXT records, and what its tags allow.
#include "dkim/key_record.h"

#include "dkim/signature_rules.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

bool IsKeyRecord(std::string_view text) {
    const TagList tags = ReadTagList(text, EmptyPieces::kSkipped);
    if (!tags.fault.empty() || tags.tags.empty()) {
        return false;
    }
    const Tag* version = FindTag(tags, "v", TagCase::kIgnore);
    if (version != nullptr) {
        return version == &tags.tags.front() && version->value == "DKIM1";
    }
    return FindTag(tags, "p", TagCase::kIgnore) != nullptr;
}

// Whether the ':'-separated list holds entry, blanks around entries and letter case ignored.
bool ListHolds(std::string_view list, std::string_view entry) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (EqualsNoCase(TrimFoldingBlanks(list.substr(start, end - start)), entry)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string_view HashName(SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::kRsaSha1 ? "sha1" : "sha256";
}

std::string_view KeyTypeName(SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::kEd25519Sha256 ? "ed25519" : "rsa";
}

}  // namespace

KeyRecordChoice ChooseKeyRecord(const std::vector<std::string>& texts) {
    if (texts.size() == 1) {
        return {KeyRecordCount::kOne, texts.front()};
    }
    KeyRecordChoice choice;
    for (const std::string& text : texts) {
        if (!IsKeyRecord(text)) {
            continue;
        }
        if (choice.count == KeyRecordCount::kOne) {
            return {KeyRecordCount::kSeveral, std::string_view()};
        }
        choice = {KeyRecordCount::kOne, text};
    }
    return choice;
}

std::optional<std::string> KeyLimitRefusal(const TagList& keyTags,
                                           const ParsedSignature& signature) {
    const std::string_view hash = HashName(signature.algorithm);
    if (const Tag* hashes = FindTag(keyTags, "h", TagCase::kIgnore);
        hashes != nullptr && !ListHolds(hashes->value, hash)) {
        return "key record does not allow " + std::string(hash);
    }
    const Tag* keyType = FindTag(keyTags, "k", TagCase::kIgnore);
    const std::string_view type = keyType != nullptr ? keyType->value : "rsa";
    if (!EqualsNoCase(type, KeyTypeName(signature.algorithm))) {
        return "key record is for another key type";
    }
    if (const Tag* flags = FindTag(keyTags, "t", TagCase::kIgnore);
        flags != nullptr && ListHolds(flags->value, "s") &&
        !EqualsNoCase(IdentityDomain(signature.identity), signature.domain)) {
        return "key record does not allow an i= in a subdomain of d=";
    }
    return std::nullopt;
}

std::optional<std::string> PolicyValue(const std::vector<std::string>& texts) {
    std::optional<std::string> value;
    for (const std::string& text : texts) {
        const TagList tags = ReadTagList(text, EmptyPieces::kSkipped);
        const Tag* flag = FindTag(tags, "o", TagCase::kExact);
        if (flag == nullptr) {
            continue;
        }
        if (value) {
            return std::nullopt;
        }
        value = std::string(flag->value);
    }
    return value;
}

}  // namespace cvdk
