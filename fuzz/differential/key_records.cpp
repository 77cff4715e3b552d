// key_records.cpp -- the key records both verifiers answer from, made from one key.
#include "differential/key_records.h"

#include <cstdio>
#include <fstream>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace cvdk::fuzz {
namespace {

// A TXT string holds at most 255 bytes.
constexpr size_t kTxtStringLength = 255;
const char* const kOwners[] = {"sel._domainkey.bank.example", "sel2._domainkey.bank.example",
                               "sel._domainkey.attacker.example"};

// The base64 of the SubjectPublicKeyInfo of the key in pemPath, or empty.
std::string PublicKeyBase64(const std::string& pemPath) {
    std::FILE* file = std::fopen(pemPath.c_str(), "r");
    if (file == nullptr) {
        return std::string();
    }
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr) {
        return std::string();
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_PUBKEY(key, &der);
    EVP_PKEY_free(key);
    if (derLength <= 0) {
        return std::string();
    }
    std::string text(static_cast<size_t>(4 * ((derLength + 2) / 3)) + 1, '\0');
    const int textLength =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, derLength);
    OPENSSL_free(der);
    text.resize(textLength > 0 ? static_cast<size_t>(textLength) : 0);
    return text;
}

}  // namespace

std::vector<KeyRecord> MakeKeyRecords(const std::string& pemPath) {
    const std::string publicKey = PublicKeyBase64(pemPath);
    std::vector<KeyRecord> records;
    if (publicKey.empty()) {
        return records;
    }
    for (const char* owner : kOwners) {
        records.push_back({owner, "v=DKIM1; k=rsa; p=" + publicKey});
    }
    return records;
}

bool WriteZoneFile(const std::vector<KeyRecord>& records, const std::string& path) {
    std::ofstream zone(path, std::ios::trunc);
    zone << "$TTL 300\n";
    for (const KeyRecord& record : records) {
        zone << record.name << ". IN TXT (";
        for (size_t from = 0; from < record.text.size(); from += kTxtStringLength) {
            zone << " \"" << record.text.substr(from, kTxtStringLength) << '"';
        }
        zone << " )\n";
    }
    zone.close();
    return !zone.fail();
}

bool WriteRecordLines(const std::vector<KeyRecord>& records, const std::string& path) {
    std::ofstream lines(path, std::ios::trunc);
    for (const KeyRecord& record : records) {
        lines << record.name << ' ' << record.text << '\n';
    }
    lines.close();
    return !lines.fail();
}

}  // namespace cvdk::fuzz
