// resigner.cpp -- signs a mutated DKIM-Signature field anew, to put its odd syntax to test.
#include "differential/resigner.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "differential/message_layout.h"

namespace cvdk::fuzz {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
std::unique_ptr<EVP_PKEY, KeyFree> gKey;

bool IsFoldingBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Tag names are compared as they are written: "B=" is no b= tag.
std::optional<TagSpan> TagNamed(std::string_view message, const std::vector<TagSpan>& tags,
                                std::string_view name) {
    for (const TagSpan& tag : tags) {
        if (message.substr(tag.nameStart, tag.nameEnd - tag.nameStart) == name) {
            return tag;
        }
    }
    return std::nullopt;
}

// Puts content in place of what stands between the blanks and folds around the tag's value.
void ReplaceValueContent(std::string& message, const TagSpan& tag, std::string_view content) {
    size_t from = tag.valueStart;
    while (from < tag.valueEnd && IsFoldingBlank(message[from])) {
        ++from;
    }
    size_t to = tag.valueEnd;
    while (to > from && IsFoldingBlank(message[to - 1])) {
        --to;
    }
    message.replace(from, to - from, content);
}

// The header form of c= ("relaxed" before any '/') and its body form (after it).
struct Canonicalization {
    bool headerRelaxed = false;
    bool bodyRelaxed = false;
};

Canonicalization ReadCanonicalization(const std::string& value) {
    const size_t slash = value.find('/');
    Canonicalization form;
    form.headerRelaxed = value.substr(0, slash) == "relaxed";
    form.bodyRelaxed = slash != std::string::npos && value.substr(slash + 1) == "relaxed";
    return form;
}

// Relaxed header canonicalization of one field: the name in lower case without the blanks
// around it, the value unfolded, its blank runs one SP, none at either end.
std::string RelaxedField(std::string_view field) {
    const size_t colon = field.find(':');
    std::string name;
    for (char c : field.substr(0, colon)) {
        if (!IsFoldingBlank(c)) {
            name += Lower(c);
        }
    }
    std::string value;
    bool blank = false;
    for (char c : field.substr(colon + 1)) {
        if (c == '\r' || c == '\n') {
            continue;
        }
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !value.empty()) {
            value += ' ';
        }
        blank = false;
        value += c;
    }
    return name + ":" + value + "\r\n";
}

std::string CanonicalField(std::string_view field, bool relaxed) {
    if (relaxed) {
        return RelaxedField(field);
    }
    std::string text(field);
    if (!text.ends_with("\r\n")) {
        text += "\r\n";
    }
    return text;
}

// The signed fields that h= names, each taken bottom-up, once: a name with no field left adds
// nothing.
std::string SignedFields(std::string_view message, const MessageParts& parts,
                         const std::string& headerList, bool relaxed) {
    std::vector<bool> used(parts.fields.size(), false);
    std::string signedText;
    size_t from = 0;
    while (from <= headerList.size()) {
        size_t end = headerList.find(':', from);
        if (end == std::string::npos) {
            end = headerList.size();
        }
        const std::string name = headerList.substr(from, end - from);
        for (size_t index = parts.fields.size(); index-- > 0;) {
            if (!used[index] && IsFieldNamed(message, parts.fields[index], name)) {
                used[index] = true;
                const FieldSpan& field = parts.fields[index];
                signedText +=
                    CanonicalField(message.substr(field.start, field.end - field.start), relaxed);
                break;
            }
        }
        from = end + 1;
    }
    return signedText;
}

std::string Base64(const unsigned char* bytes, size_t length) {
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    const int textLength = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                           static_cast<int>(length));
    text.resize(textLength > 0 ? static_cast<size_t>(textLength) : 0);
    return text;
}

// The base64 RSA signature of data, or empty.
std::string Sign(std::string_view data, bool sha1) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    size_t length = 0;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, sha1 ? EVP_sha1() : EVP_sha256(), nullptr,
                           gKey.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        return std::string();
    }
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        return std::string();
    }
    return Base64(signature.data(), length);
}

}  // namespace

bool LoadSigningKey(const std::string& pemPath) {
    std::FILE* file = std::fopen(pemPath.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    gKey.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return gKey != nullptr;
}

bool ResignSignature(std::string& message, Random& random) {
    MessageParts parts = LocateParts(message);
    std::vector<size_t> signatures;
    for (size_t index = 0; index < parts.fields.size(); ++index) {
        if (IsSignatureField(message, parts.fields[index])) {
            signatures.push_back(index);
        }
    }
    if (!gKey || signatures.empty()) {
        return false;
    }
    const size_t index =
        random.OneIn(2) ? signatures.front() : signatures[random.Below(signatures.size())];
    std::vector<TagSpan> tags = LocateTags(message, parts.fields[index]);
    const std::optional<TagSpan> bodyHash = TagNamed(message, tags, "bh");
    if (!bodyHash || !TagNamed(message, tags, "b")) {
        return false;
    }
    const std::optional<TagSpan> canonTag = TagNamed(message, tags, "c");
    const std::optional<TagSpan> algorithm = TagNamed(message, tags, "a");
    const std::optional<TagSpan> length = TagNamed(message, tags, "l");
    const std::optional<TagSpan> headerList = TagNamed(message, tags, "h");
    const Canonicalization form =
        ReadCanonicalization(canonTag ? TagValue(message, *canonTag) : "simple/simple");
    const bool sha1 = algorithm && TagValue(message, *algorithm) == "rsa-sha1";
    const long limit = length ? std::strtol(TagValue(message, *length).c_str(), nullptr, 10) : -1;
    const std::string_view body = parts.bodyStart == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(message).substr(parts.bodyStart);
    const std::string bodyDigest = BodyHashOf(body, form.bodyRelaxed, sha1, limit);
    if (bodyDigest.empty()) {
        return false;
    }
    ReplaceValueContent(message, *bodyHash, bodyDigest);

    // The new bh= moved what follows it; the field is read again.
    parts = LocateParts(message);
    tags = LocateTags(message, parts.fields[index]);
    const std::optional<TagSpan> signature = TagNamed(message, tags, "b");
    const FieldSpan& field = parts.fields[index];
    // The field is signed with the b= value and the blanks around it taken out, and without
    // its final line break.
    std::string unsignedField =
        message.substr(field.start, signature->valueStart - field.start) +
        message.substr(signature->valueEnd, field.end - signature->valueEnd);
    std::string data =
        SignedFields(message, parts, headerList ? TagValue(message, *headerList) : "",
                     form.headerRelaxed) +
        CanonicalField(unsignedField, form.headerRelaxed);
    data.resize(data.size() - 2);
    const std::string signatureText = Sign(data, sha1);
    if (signatureText.empty()) {
        return false;
    }
    ReplaceValueContent(message, *signature, signatureText);
    return true;
}

}  // namespace cvdk::fuzz
