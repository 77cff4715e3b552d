// key_file_check_windows.cpp -- the private key of a PEM text, as crypt32 decodes it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "key_file_check.h"

// windows.h first: wincrypt.h builds on its types.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace cvdk {
namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The DER AlgorithmIdentifiers that a PKCS#8 key names its kind by: rsaEncryption with its NULL
// parameters, and id-Ed25519 (RFC 8410), which has none.
constexpr BYTE kRsaEncryption[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                   0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr BYTE kEd25519[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};

// Memory that crypt32 allocated for a decoded object (CRYPT_DECODE_ALLOC_FLAG).
struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};
struct Decoded {
    std::unique_ptr<BYTE, LocalFreer> bytes;
    DWORD size = 0;
};

std::optional<Decoded> Decode(LPCSTR structType, const BYTE* der, size_t size) {
    void* decoded = nullptr;
    DWORD decodedSize = 0;
    if (size > MAXDWORD ||
        !CryptDecodeObjectEx(kEncoding, structType, der, static_cast<DWORD>(size),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &decodedSize)) {
        return std::nullopt;
    }
    return Decoded{std::unique_ptr<BYTE, LocalFreer>(static_cast<BYTE*>(decoded)), decodedSize};
}

// The first PEM block whose label ends in "PRIVATE KEY" ("RSA PRIVATE KEY", "PRIVATE KEY", "EC
// PRIVATE KEY" ...), from its BEGIN line, which starts a line, through its END line.
struct PemBlock {
    std::string_view label;
    std::string_view text;
};

std::optional<PemBlock> FirstPrivateKeyBlock(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    for (size_t at = pem.find(kBegin); at != std::string_view::npos;
         at = pem.find(kBegin, at + 1)) {
        const size_t labelStart = at + kBegin.size();
        const size_t labelEnd = pem.find(kDashes, labelStart);
        if ((at != 0 && pem[at - 1] != '\n') || labelEnd == std::string_view::npos ||
            labelEnd > pem.find('\n', labelStart)) {
            continue;
        }
        const std::string_view label = pem.substr(labelStart, labelEnd - labelStart);
        if (!label.ends_with("PRIVATE KEY")) {
            continue;
        }
        const std::string end = "-----END " + std::string(label) + "-----";
        const size_t endAt = pem.find(end, labelEnd);
        if (endAt == std::string_view::npos) {
            return std::nullopt;
        }
        return PemBlock{label, pem.substr(at, endAt + end.size() - at)};
    }
    return std::nullopt;
}

// The DER bytes of a PEM block.
std::optional<Bytes> PemBody(std::string_view block) {
    DWORD size = 0;
    if (block.size() > MAXDWORD ||
        !CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        return std::nullopt;
    }
    Bytes der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
        return std::nullopt;
    }
    der.resize(size);
    return der;
}

// A PKCS#1 RSAPrivateKey, whose modulus crypt32 hands out little-endian in a CAPI private key
// blob after its BLOBHEADER and RSAPUBKEY. Counted in bits as libcrypto counts them, from the
// highest byte that is not zero.
KeyFileContents ReadPkcs1(const BYTE* der, size_t size) {
    const std::optional<Decoded> blob = Decode(PKCS_RSA_PRIVATE_KEY, der, size);
    constexpr size_t kHeaderSize = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    if (!blob || blob->size < kHeaderSize) {
        return {};
    }
    RSAPUBKEY publicPart;
    std::memcpy(&publicPart, blob->bytes.get() + sizeof(BLOBHEADER), sizeof(publicPart));
    const size_t modulusSize = publicPart.bitlen / 8;
    if (blob->size < kHeaderSize + modulusSize) {
        return {};
    }
    const BYTE* modulus = blob->bytes.get() + kHeaderSize;
    size_t top = modulusSize;
    while (top > 0 && modulus[top - 1] == 0) {
        --top;
    }
    int bits = top == 0 ? 0 : static_cast<int>((top - 1) * 8);
    for (unsigned value = top == 0 ? 0 : modulus[top - 1]; value != 0; value >>= 1) {
        ++bits;
    }
    return {KeyFileContents::Kind::kRsa, bits};
}

bool IsAlgorithm(const CRYPT_DER_BLOB& algorithm, const BYTE* want, size_t wantSize) {
    return algorithm.cbData == wantSize && std::memcmp(algorithm.pbData, want, wantSize) == 0;
}

// A PKCS#8 PrivateKeyInfo, taken apart as a sequence (version, algorithm, key as an octet
// string), as crypt32 has no decoder for it.
KeyFileContents ReadPkcs8(const Bytes& der) {
    const std::optional<Decoded> sequence = Decode(X509_SEQUENCE_OF_ANY, der.data(), der.size());
    if (!sequence) {
        return {};
    }
    const auto* items = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY*>(sequence->bytes.get());
    if (items->cValue < 3) {
        return {};
    }
    if (IsAlgorithm(items->rgValue[1], kEd25519, sizeof(kEd25519))) {
        return {KeyFileContents::Kind::kEd25519, 0};
    }
    if (!IsAlgorithm(items->rgValue[1], kRsaEncryption, sizeof(kRsaEncryption))) {
        return {KeyFileContents::Kind::kOther, 0};
    }
    const CRYPT_DER_BLOB& wrapped = items->rgValue[2];
    const std::optional<Decoded> key = Decode(X509_OCTET_STRING, wrapped.pbData, wrapped.cbData);
    if (!key) {
        return {};
    }
    const auto* octets = reinterpret_cast<const CRYPT_DATA_BLOB*>(key->bytes.get());
    return ReadPkcs1(octets->pbData, octets->cbData);
}

}  // namespace

const bool kSignsWithEd25519 = false;

KeyFileContents ReadKeyFile(std::string_view pem) {
    const std::optional<PemBlock> block = FirstPrivateKeyBlock(pem);
    if (!block) {
        return {};
    }
    const std::optional<Bytes> der = PemBody(block->text);
    if (!der) {
        return {};
    }
    if (block->label == "RSA PRIVATE KEY") {
        return ReadPkcs1(der->data(), der->size());
    }
    if (block->label == "PRIVATE KEY") {
        return ReadPkcs8(*der);
    }
    return {KeyFileContents::Kind::kOther, 0};  // "EC PRIVATE KEY", "DSA PRIVATE KEY"
}

}  // namespace cvdk
