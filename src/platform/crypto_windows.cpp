// crypto_windows.cpp -- digests and RSA PKCS#1 v1.5 signatures over Windows' CNG and crypt32.
// CNG has no Ed25519: its parsers here find no key.
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/crypto.h"

// windows.h first, as the other Windows headers build on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
// clang-format on

namespace cvdk {

struct Digest::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
    }
};

struct RsaPrivateKey {
    RsaPrivateKey(BCRYPT_KEY_HANDLE owned, int modulusBits) : handle(owned), bits(modulusBits) {}
    RsaPrivateKey(const RsaPrivateKey&) = delete;
    RsaPrivateKey& operator=(const RsaPrivateKey&) = delete;
    ~RsaPrivateKey() { BCryptDestroyKey(handle); }
    BCRYPT_KEY_HANDLE const handle;
    int const bits;
};

struct RsaPublicKey {
    RsaPublicKey(BCRYPT_KEY_HANDLE owned, int modulusBits) : handle(owned), bits(modulusBits) {}
    RsaPublicKey(const RsaPublicKey&) = delete;
    RsaPublicKey& operator=(const RsaPublicKey&) = delete;
    ~RsaPublicKey() { BCryptDestroyKey(handle); }
    BCRYPT_KEY_HANDLE const handle;
    int const bits;
};

struct Ed25519PrivateKey {};
struct Ed25519PublicKey {};

namespace {

using Bytes = std::vector<unsigned char>;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr size_t kSha1Length = 20;
constexpr size_t kSha256Length = 32;
// The DER of the rsaEncryption object identifier (1.2.840.113549.1.1.1) with its tag and length.
constexpr unsigned char kRsaEncryptionOid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                               0xf7, 0x0d, 0x01, 0x01, 0x01};

bool Succeeded(NTSTATUS status) {
    return status >= 0;
}

size_t DigestLength(DigestKind kind) {
    return kind == DigestKind::kSha256 ? kSha256Length : kSha1Length;
}

const wchar_t* DigestAlgorithm(DigestKind kind) {
    return kind == DigestKind::kSha256 ? BCRYPT_SHA256_ALGORITHM : BCRYPT_SHA1_ALGORITHM;
}

BCRYPT_ALG_HANDLE OpenProvider(const wchar_t* algorithm) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0))) {
        return nullptr;
    }
    return provider;
}

enum ProviderIndex { kSha1Provider, kSha256Provider, kRsaProvider, kProviderCount };
constexpr const wchar_t* kProviderAlgorithms[kProviderCount] = {
    BCRYPT_SHA1_ALGORITHM, BCRYPT_SHA256_ALGORITHM, BCRYPT_RSA_ALGORITHM};

// Opened on first use and kept, as opening a provider is far dearer than one digest; closed only
// by ReleaseCryptoProviders. Without a lock: two threads that open one at the same moment keep the
// first and close the other.
std::atomic<BCRYPT_ALG_HANDLE> providers[kProviderCount];

BCRYPT_ALG_HANDLE Provider(ProviderIndex which) {
    std::atomic<BCRYPT_ALG_HANDLE>& slot = providers[which];
    BCRYPT_ALG_HANDLE open = slot.load(std::memory_order_acquire);
    if (open != nullptr) {
        return open;
    }
    const BCRYPT_ALG_HANDLE opened = OpenProvider(kProviderAlgorithms[which]);
    if (opened == nullptr) {
        return nullptr;
    }
    if (slot.compare_exchange_strong(open, opened, std::memory_order_acq_rel)) {
        return opened;
    }
    BCryptCloseAlgorithmProvider(opened, 0);
    return open;
}

BCRYPT_ALG_HANDLE DigestProvider(DigestKind kind) {
    return Provider(kind == DigestKind::kSha256 ? kSha256Provider : kSha1Provider);
}

BCRYPT_ALG_HANDLE RsaProvider() {
    return Provider(kRsaProvider);
}

// Memory that crypt32 allocated for a decoded object (CRYPT_DECODE_ALLOC_FLAG).
struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};
template <typename T>
using Decoded = std::unique_ptr<T, LocalFreer>;

template <typename T>
Decoded<T> DecodeObject(LPCSTR structType, const unsigned char* der, size_t size) {
    void* decoded = nullptr;
    DWORD decodedSize = 0;
    if (size > MAXDWORD ||
        !CryptDecodeObjectEx(kEncoding, structType, der, static_cast<DWORD>(size),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &decodedSize)) {
        return nullptr;
    }
    return Decoded<T>(static_cast<T*>(decoded));
}

// Bits of a big-endian unsigned number, as the key's size is counted everywhere else.
int SignificantBits(const unsigned char* number, size_t size) {
    size_t at = 0;
    while (at < size && number[at] == 0) {
        ++at;
    }
    if (at == size) {
        return 0;
    }
    int bits = static_cast<int>((size - at - 1) * 8);
    for (unsigned value = number[at]; value != 0; value >>= 1) {
        ++bits;
    }
    return bits;
}

// The length of the DER element at the start of der (tag, length, contents), or 0 when der does
// not start with a whole definite-length element.
size_t DerElementLength(std::string_view der) {
    if (der.size() < 2) {
        return 0;
    }
    const auto first = static_cast<unsigned char>(der[1]);
    size_t header = 2;
    size_t contents = first;
    if (first & 0x80) {
        const size_t lengthBytes = first & 0x7f;
        if (lengthBytes == 0 || lengthBytes > 4 || der.size() < 2 + lengthBytes) {
            return 0;
        }
        contents = 0;
        for (size_t i = 0; i < lengthBytes; ++i) {
            contents = contents << 8 | static_cast<unsigned char>(der[2 + i]);
        }
        header += lengthBytes;
    }
    if (contents > der.size() - header) {
        return 0;
    }
    return header + contents;
}

// The first PEM block whose label ends in "PRIVATE KEY", from its BEGIN line through its END
// line, and that label. Blocks of other kinds before it (a certificate, EC parameters) are passed
// over, as the BEGIN line must start a line.
struct PemBlock {
    std::string_view label;
    std::string_view text;
};

std::optional<PemBlock> FirstPrivateKeyBlock(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    for (size_t at = pem.find(kBegin); at != std::string_view::npos;
         at = pem.find(kBegin, at + 1)) {
        if (at != 0 && pem[at - 1] != '\n') {
            continue;
        }
        const size_t labelStart = at + kBegin.size();
        const size_t labelEnd = pem.find(kDashes, labelStart);
        const size_t lineEnd = pem.find('\n', labelStart);
        if (labelEnd == std::string_view::npos || labelEnd > lineEnd) {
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

// The DER bytes of a PEM block, headers and all checked by crypt32.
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

// Appends the little-endian number at source (size bytes) in big-endian order.
void AppendReversed(const unsigned char* source, size_t size, Bytes& blob) {
    for (size_t i = size; i > 0; --i) {
        blob.push_back(source[i - 1]);
    }
}

// Turns crypt32's CAPI private key blob (PRIVATEKEYBLOB: little-endian numbers after a
// BLOBHEADER and an RSAPUBKEY) into CNG's BCRYPT_RSAFULLPRIVATE_BLOB (big-endian numbers).
std::optional<Bytes> FullPrivateBlob(const unsigned char* capi, size_t size, int& modulusBits) {
    const size_t headerSize = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    if (size < headerSize) {
        return std::nullopt;
    }
    RSAPUBKEY publicPart;
    std::memcpy(&publicPart, capi + sizeof(BLOBHEADER), sizeof(publicPart));
    const size_t modulusSize = publicPart.bitlen / 8;
    const size_t halfSize = publicPart.bitlen / 16;
    if (publicPart.magic != 0x32415352 /* "RSA2" */ || publicPart.bitlen % 16 != 0 ||
        size < headerSize + 2 * modulusSize + 5 * halfSize) {
        return std::nullopt;
    }
    unsigned char exponent[4];
    std::memcpy(exponent, &publicPart.pubexp, sizeof(exponent));
    size_t exponentSize = sizeof(exponent);
    while (exponentSize > 1 && exponent[exponentSize - 1] == 0) {
        --exponentSize;
    }
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = BCRYPT_RSAFULLPRIVATE_MAGIC;
    header.BitLength = publicPart.bitlen;
    header.cbPublicExp = static_cast<ULONG>(exponentSize);
    header.cbModulus = static_cast<ULONG>(modulusSize);
    header.cbPrime1 = static_cast<ULONG>(halfSize);
    header.cbPrime2 = static_cast<ULONG>(halfSize);
    Bytes blob(reinterpret_cast<const unsigned char*>(&header),
               reinterpret_cast<const unsigned char*>(&header) + sizeof(header));
    AppendReversed(exponent, exponentSize, blob);
    // CAPI's order: modulus, prime1, prime2, exponent1, exponent2, coefficient, private exponent;
    // CNG's full private blob keeps it.
    const unsigned char* number = capi + headerSize;
    const size_t sizes[] = {modulusSize, halfSize, halfSize,   halfSize,
                            halfSize,    halfSize, modulusSize};
    for (size_t numberSize : sizes) {
        AppendReversed(number, numberSize, blob);
        number += numberSize;
    }
    modulusBits = SignificantBits(blob.data() + sizeof(header) + exponentSize, modulusSize);
    return blob;
}

SharedPrivateKey ImportPkcs1(const unsigned char* der, size_t size) {
    DWORD capiSize = 0;
    void* capi = nullptr;
    if (size > MAXDWORD ||
        !CryptDecodeObjectEx(kEncoding, PKCS_RSA_PRIVATE_KEY, der, static_cast<DWORD>(size),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &capi, &capiSize)) {
        return nullptr;
    }
    Decoded<unsigned char> owned(static_cast<unsigned char*>(capi));
    int bits = 0;
    const std::optional<Bytes> blob = FullPrivateBlob(owned.get(), capiSize, bits);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!blob || RsaProvider() == nullptr ||
        !Succeeded(BCryptImportKeyPair(RsaProvider(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &key,
                                       const_cast<unsigned char*>(blob->data()),
                                       static_cast<ULONG>(blob->size()), 0))) {
        return nullptr;
    }
    try {
        return std::make_shared<const RsaPrivateKey>(key, bits);
    } catch (...) {
        BCryptDestroyKey(key);
        throw;
    }
}

// Whether an AlgorithmIdentifier's DER names rsaEncryption (its parameters are not looked at).
bool IsRsaEncryption(const CRYPT_DER_BLOB& algorithm) {
    const size_t length = DerElementLength(
        std::string_view(reinterpret_cast<const char*>(algorithm.pbData), algorithm.cbData));
    if (length != algorithm.cbData || algorithm.cbData < 2 || algorithm.pbData[0] != 0x30) {
        return false;
    }
    const size_t contentsAt = (algorithm.pbData[1] & 0x80) ? 2 + (algorithm.pbData[1] & 0x7f) : 2;
    return algorithm.cbData >= contentsAt + sizeof(kRsaEncryptionOid) &&
           std::memcmp(algorithm.pbData + contentsAt, kRsaEncryptionOid,
                       sizeof(kRsaEncryptionOid)) == 0;
}

// crypt32 has no decoder for PKCS#8: its PrivateKeyInfo is taken apart as a sequence (version,
// algorithm, key as an octet string) and the RSA key inside imported as PKCS#1.
SharedPrivateKey ImportPkcs8(const unsigned char* der, size_t size) {
    const auto sequence = DecodeObject<CRYPT_SEQUENCE_OF_ANY>(X509_SEQUENCE_OF_ANY, der, size);
    if (!sequence || sequence->cValue < 3 || !IsRsaEncryption(sequence->rgValue[1])) {
        return nullptr;
    }
    const CRYPT_DER_BLOB& wrapped = sequence->rgValue[2];
    const auto key =
        DecodeObject<CRYPT_DATA_BLOB>(X509_OCTET_STRING, wrapped.pbData, wrapped.cbData);
    if (!key) {
        return nullptr;
    }
    return ImportPkcs1(key->pbData, key->cbData);
}

BCRYPT_PKCS1_PADDING_INFO PaddingFor(DigestKind kind) {
    BCRYPT_PKCS1_PADDING_INFO padding{};
    padding.pszAlgId = DigestAlgorithm(kind);
    return padding;
}

}  // namespace

Digest::~Digest() {
    delete state_;
}

Digest::Digest(Digest&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        delete state_;
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

bool Digest::Start(DigestKind kind) {
    if (state_ == nullptr) {
        state_ = new State;
    }
    if (state_->hash != nullptr) {
        BCryptDestroyHash(state_->hash);
        state_->hash = nullptr;
    }
    // CNG keeps the hash object itself (no buffer of ours), as Windows 7 and later allow.
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (DigestProvider(kind) == nullptr ||
        !Succeeded(BCryptCreateHash(DigestProvider(kind), &hash, nullptr, 0, nullptr, 0, 0))) {
        return false;
    }
    state_->hash = hash;
    return true;
}

bool Digest::Update(std::string_view data) {
    if (state_ == nullptr || state_->hash == nullptr) {
        return false;
    }
    // In pieces that a ULONG can count, however large size_t is.
    constexpr size_t kLargestPiece = 1u << 30;
    for (size_t at = 0; at < data.size(); at += kLargestPiece) {
        const std::string_view piece = data.substr(at, kLargestPiece);
        if (!Succeeded(BCryptHashData(state_->hash,
                                      reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                                      static_cast<ULONG>(piece.size()), 0))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> Digest::Finish() {
    if (state_ == nullptr || state_->hash == nullptr) {
        return std::nullopt;
    }
    DWORD length = 0;
    ULONG written = 0;
    std::string digest;
    const bool sized = Succeeded(BCryptGetProperty(state_->hash, BCRYPT_HASH_LENGTH,
                                                   reinterpret_cast<PUCHAR>(&length),
                                                   sizeof(length), &written, 0));
    if (sized) {
        digest.resize(length);
    }
    const bool finished =
        sized && Succeeded(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()),
                                            length, 0));
    BCryptDestroyHash(state_->hash);
    state_->hash = nullptr;
    if (!finished) {
        return std::nullopt;
    }
    return digest;
}

SharedPrivateKey ParsePrivateKeyPem(std::string_view pem) {
    const std::optional<PemBlock> block = FirstPrivateKeyBlock(pem);
    // An old-style encrypted key says so in a header line; the new style has its own label.
    if (!block || block->text.find("Proc-Type:") != std::string_view::npos) {
        return nullptr;
    }
    const bool isPkcs1 = block->label == "RSA PRIVATE KEY";
    if (!isPkcs1 && block->label != "PRIVATE KEY") {
        return nullptr;
    }
    const std::optional<Bytes> der = PemBody(block->text);
    if (!der) {
        return nullptr;
    }
    return isPkcs1 ? ImportPkcs1(der->data(), der->size()) : ImportPkcs8(der->data(), der->size());
}

SharedPublicKey ParsePublicKeyDer(std::string_view spki) {
    // Only the structure itself goes to the decoder: what follows it is not part of the key.
    const size_t length = DerElementLength(spki);
    if (length == 0) {
        return nullptr;
    }
    const auto* der = reinterpret_cast<const unsigned char*>(spki.data());
    const auto info = DecodeObject<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, der, length);
    if (!info || info->Algorithm.pszObjId == nullptr ||
        std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
        return nullptr;
    }
    DWORD blobSize = 0;
    void* blob = nullptr;
    if (!CryptDecodeObjectEx(kEncoding, CNG_RSA_PUBLIC_KEY_BLOB, info->PublicKey.pbData,
                             info->PublicKey.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob,
                             &blobSize)) {
        return nullptr;
    }
    Decoded<unsigned char> owned(static_cast<unsigned char*>(blob));
    BCRYPT_RSAKEY_BLOB header;
    if (blobSize < sizeof(header)) {
        return nullptr;
    }
    std::memcpy(&header, owned.get(), sizeof(header));
    if (blobSize < sizeof(header) + header.cbPublicExp + header.cbModulus) {
        return nullptr;
    }
    const int bits =
        SignificantBits(owned.get() + sizeof(header) + header.cbPublicExp, header.cbModulus);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (RsaProvider() == nullptr ||
        !Succeeded(BCryptImportKeyPair(RsaProvider(), nullptr, BCRYPT_RSAPUBLIC_BLOB, &key,
                                       owned.get(), blobSize, 0))) {
        return nullptr;
    }
    try {
        return std::make_shared<const RsaPublicKey>(key, bits);
    } catch (...) {
        BCryptDestroyKey(key);
        throw;
    }
}

int KeyBits(const RsaPrivateKey& key) {
    return key.bits;
}

int KeyBits(const RsaPublicKey& key) {
    return key.bits;
}

std::optional<std::string> SignDigest(const RsaPrivateKey& key, DigestKind kind,
                                      std::string_view digest) {
    if (digest.size() != DigestLength(kind)) {
        return std::nullopt;
    }
    BCRYPT_PKCS1_PADDING_INFO padding = PaddingFor(kind);
    auto* digestBytes = reinterpret_cast<PUCHAR>(const_cast<char*>(digest.data()));
    ULONG size = 0;
    if (!Succeeded(BCryptSignHash(key.handle, &padding, digestBytes,
                                  static_cast<ULONG>(digest.size()), nullptr, 0, &size,
                                  BCRYPT_PAD_PKCS1))) {
        return std::nullopt;
    }
    std::string signature(size, '\0');
    if (!Succeeded(BCryptSignHash(
            key.handle, &padding, digestBytes, static_cast<ULONG>(digest.size()),
            reinterpret_cast<PUCHAR>(signature.data()), size, &size, BCRYPT_PAD_PKCS1))) {
        return std::nullopt;
    }
    signature.resize(size);
    return signature;
}

bool VerifyDigest(const RsaPublicKey& key, DigestKind kind, std::string_view digest,
                  std::string_view signature) {
    // Held to the modulus's length as OpenSSL holds it, whatever CNG would let pass.
    if (digest.size() != DigestLength(kind) ||
        signature.size() != static_cast<size_t>((key.bits + 7) / 8)) {
        return false;
    }
    BCRYPT_PKCS1_PADDING_INFO padding = PaddingFor(kind);
    return BCryptVerifySignature(
               key.handle, &padding, reinterpret_cast<PUCHAR>(const_cast<char*>(digest.data())),
               static_cast<ULONG>(digest.size()),
               reinterpret_cast<PUCHAR>(const_cast<char*>(signature.data())),
               static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1) == 0;  // STATUS_SUCCESS only
}

void ReleaseCryptoProviders() {
    for (std::atomic<BCRYPT_ALG_HANDLE>& slot : providers) {
        if (const BCRYPT_ALG_HANDLE open = slot.exchange(nullptr, std::memory_order_acq_rel)) {
            BCryptCloseAlgorithmProvider(open, 0);
        }
    }
}

bool HasEd25519() {
    return false;
}

SharedEd25519PrivateKey ParseEd25519PrivateKeyPem(std::string_view) {
    return nullptr;
}

SharedEd25519PublicKey ParseEd25519PublicKey(std::string_view) {
    return nullptr;
}

std::optional<std::string> SignEd25519(const Ed25519PrivateKey&, std::string_view) {
    return std::nullopt;
}

bool VerifyEd25519(const Ed25519PublicKey&, std::string_view, std::string_view) {
    return false;
}

}  // namespace cvdk
