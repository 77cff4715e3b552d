// key_pair_windows.cpp -- a new RSA signing key made by Windows' CNG, written out as OpenSSL
// writes one: PKCS#8 PEM for the private key, a DER SubjectPublicKeyInfo for the key record.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "key_pair.h"

// windows.h first: bcrypt.h builds on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace cvdk {
namespace {

using Bytes = std::vector<uint8_t>;

// The DER encoding of the rsaEncryption algorithm identifier: SEQUENCE { OID 1.2.840.113549.1.1.1,
// NULL }, the same in a PKCS#8 key and in a SubjectPublicKeyInfo.
constexpr uint8_t kRsaEncryption[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr size_t kPemLineLength = 64;

struct AlgorithmClose {
    void operator()(void* algorithm) const noexcept { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct KeyDestroy {
    void operator()(void* key) const noexcept { BCryptDestroyKey(key); }
};
using Algorithm = std::unique_ptr<void, AlgorithmClose>;
using Key = std::unique_ptr<void, KeyDestroy>;

// Private key material is wiped before its memory goes back.
struct WipedBytes {
    Bytes bytes;
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { SecureZeroMemory(bytes.data(), bytes.size()); }
};

void AppendLength(Bytes& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    Bytes digits;
    for (size_t rest = length; rest > 0; rest >>= 8) {
        digits.insert(digits.begin(), static_cast<uint8_t>(rest & 0xFF));
    }
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

void AppendElement(Bytes& out, uint8_t tag, const Bytes& content) {
    out.push_back(tag);
    AppendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// A non-negative INTEGER from big-endian bytes, as CNG's blobs hold them: leading zeros dropped,
// one put back where the top bit would make the number negative.
void AppendInteger(Bytes& out, const uint8_t* bigEndian, size_t size) {
    while (size > 1 && bigEndian[0] == 0) {
        ++bigEndian;
        --size;
    }
    Bytes content;
    if (size == 0 || (bigEndian[0] & 0x80) != 0) {
        content.push_back(0);
    }
    content.insert(content.end(), bigEndian, bigEndian + size);
    AppendElement(out, kInteger, content);
    SecureZeroMemory(content.data(), content.size());
}

std::string Base64(const Bytes& data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t at = 0; at < data.size(); at += 3) {
        const size_t left = data.size() - at;
        const uint32_t group =
            (data[at] << 16) | (left > 1 ? data[at + 1] << 8 : 0) | (left > 2 ? data[at + 2] : 0);
        text += kAlphabet[(group >> 18) & 0x3F];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        text += left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    return text;
}

// BCRYPT_RSAFULLPRIVATE_BLOB: the header, then e, n, p, q, dP, dQ, qInv and d, big-endian.
struct BlobParts {
    const uint8_t* at;
    size_t size;
};

bool SplitFullPrivateBlob(const Bytes& blob, BlobParts parts[8]) {
    if (blob.size() < sizeof(BCRYPT_RSAKEY_BLOB)) {
        return false;
    }
    BCRYPT_RSAKEY_BLOB header;
    std::memcpy(&header, blob.data(), sizeof header);
    if (header.Magic != BCRYPT_RSAFULLPRIVATE_MAGIC) {
        return false;
    }
    const size_t sizes[8] = {header.cbPublicExp, header.cbModulus, header.cbPrime1,
                             header.cbPrime2,    header.cbPrime1,  header.cbPrime2,
                             header.cbPrime1,    header.cbModulus};
    size_t offset = sizeof header;
    for (int i = 0; i < 8; ++i) {
        if (offset + sizes[i] > blob.size()) {
            return false;
        }
        parts[i] = {blob.data() + offset, sizes[i]};
        offset += sizes[i];
    }
    return true;
}

// PKCS#8 PrivateKeyInfo around the PKCS#1 RSAPrivateKey, in PEM.
std::string PrivateKeyPem(const BlobParts parts[8]) {
    enum { kE, kN, kP, kQ, kDp, kDq, kQinv, kD };
    const uint8_t zero = 0;
    WipedBytes rsaKey;
    AppendInteger(rsaKey.bytes, &zero, 1);  // version
    for (int part : {kN, kE, kD, kP, kQ, kDp, kDq, kQinv}) {
        AppendInteger(rsaKey.bytes, parts[part].at, parts[part].size);
    }
    WipedBytes rsaSequence;
    AppendElement(rsaSequence.bytes, kSequence, rsaKey.bytes);
    WipedBytes info;
    AppendInteger(info.bytes, &zero, 1);
    info.bytes.insert(info.bytes.end(), std::begin(kRsaEncryption), std::end(kRsaEncryption));
    AppendElement(info.bytes, kOctetString, rsaSequence.bytes);
    WipedBytes der;
    AppendElement(der.bytes, kSequence, info.bytes);
    const std::string text = Base64(der.bytes);
    std::string pem = "-----BEGIN PRIVATE KEY-----\n";
    for (size_t at = 0; at < text.size(); at += kPemLineLength) {
        pem += text.substr(at, kPemLineLength);
        pem += '\n';
    }
    pem += "-----END PRIVATE KEY-----\n";
    return pem;
}

// SubjectPublicKeyInfo { rsaEncryption, BIT STRING { RSAPublicKey { n, e } } }, in base64.
std::string PublicKeyBase64(const BlobParts parts[8]) {
    Bytes rsaKey;
    AppendInteger(rsaKey, parts[1].at, parts[1].size);
    AppendInteger(rsaKey, parts[0].at, parts[0].size);
    Bytes bits = {0};  // no unused bits in the last byte
    AppendElement(bits, kSequence, rsaKey);
    Bytes info(std::begin(kRsaEncryption), std::end(kRsaEncryption));
    AppendElement(info, kBitString, bits);
    Bytes der;
    AppendElement(der, kSequence, info);
    return Base64(der);
}

}  // namespace

const char* const kKeyGenerator = "CNG";

std::optional<KeyPair> GenerateRsaKeyPair(int bits) {
    BCRYPT_ALG_HANDLE rawAlgorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&rawAlgorithm, BCRYPT_RSA_ALGORITHM, nullptr, 0))) {
        return std::nullopt;
    }
    const Algorithm algorithm(rawAlgorithm);
    BCRYPT_KEY_HANDLE rawKey = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptGenerateKeyPair(rawAlgorithm, &rawKey, static_cast<ULONG>(bits), 0))) {
        return std::nullopt;
    }
    const Key key(rawKey);
    ULONG size = 0;
    if (!BCRYPT_SUCCESS(BCryptFinalizeKeyPair(rawKey, 0)) ||
        !BCRYPT_SUCCESS(
            BCryptExportKey(rawKey, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0))) {
        return std::nullopt;
    }
    WipedBytes blob;
    blob.bytes.resize(size);
    if (!BCRYPT_SUCCESS(BCryptExportKey(rawKey, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB,
                                        blob.bytes.data(), size, &size, 0))) {
        return std::nullopt;
    }
    blob.bytes.resize(size);
    BlobParts parts[8];
    if (!SplitFullPrivateBlob(blob.bytes, parts)) {
        return std::nullopt;
    }
    return KeyPair{KeyType::kRsa, PrivateKeyPem(parts), PublicKeyBase64(parts)};
}

std::optional<KeyPair> GenerateEd25519KeyPair() {
    return std::nullopt;  // CNG has no Ed25519
}

}  // namespace cvdk
