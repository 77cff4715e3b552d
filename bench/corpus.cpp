// corpus.cpp -- deterministic benchmark messages, the key and its zone.
#include "corpus.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ossl_handles.h"

namespace cvdk::bench {
namespace {

// A fixed linear congruential sequence: the corpus must not change between runs or machines.
class Sequence {
public:
    uint32_t Next(uint32_t bound) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state_ >> 33) % bound;
    }

private:
    uint64_t state_ = 0x5eed;
};

constexpr std::array<std::string_view, 32> kWords = {
    "the",     "message",  "server", "delivery", "report", "quarterly", "meeting", "agenda",
    "invoice", "attached", "please", "review",   "before", "tomorrow",  "thanks",  "regards",
    "project", "schedule", "update", "customer", "order",  "shipping",  "number",  "account",
    "a",       "of",       "and",    "to",       "in",     "for",       "with",    "on"};

std::string HeaderBlock() {
    return "Return-Path: <alice@bench.example>\r\n"
           "Received: from mail.bench.example (mail.bench.example [192.0.2.10])\r\n"
           "\tby mx.receiver.example with ESMTPS id 4F2xQk1Z3Lz9vB\r\n"
           "\tfor <bob@receiver.example>; Tue, 22 Dec 2026 09:14:03 +0000 (UTC)\r\n"
           "Received: from [10.0.0.7] (client.bench.example [10.0.0.7])\r\n"
           "\tby mail.bench.example with ESMTPSA id 8c1d2e3f; Tue, 22 Dec 2026 09:14:01 +0000\r\n"
           "Message-ID: <20261222091401.8c1d2e3f@bench.example>\r\n"
           "Date: Tue, 22 Dec 2026 09:14:01 +0000\r\n"
           "From: Alice Example <alice@bench.example>\r\n"
           "To: Bob Receiver <bob@receiver.example>,\r\n"
           " Carol Receiver <carol@receiver.example>\r\n"
           "Cc: team@bench.example\r\n"
           "Subject: Quarterly  report and  the meeting agenda\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
           "Content-Transfer-Encoding: 8bit\r\n"
           "User-Agent: Bench Mail 1.0\r\n"
           "\r\n";
}

}  // namespace

std::string BuildMessage(size_t totalBytes) {
    std::string message = HeaderBlock();
    message.reserve(totalBytes + 128);
    Sequence sequence;
    while (message.size() + 80 < totalBytes) {
        const size_t lineLength = 40 + sequence.Next(37);
        std::string line;
        while (line.size() < lineLength) {
            if (!line.empty()) {
                const uint32_t gap = sequence.Next(40);
                line += gap == 0 ? "  " : gap == 1 ? "\t" : " ";
            }
            line += kWords[sequence.Next(kWords.size())];
        }
        if (sequence.Next(8) == 0) {
            line += " ";  // trailing blank, as editors leave them
        }
        if (sequence.Next(16) == 0) {
            line += "\r\n";  // paragraph break
        }
        message += line;
        message += "\r\n";
    }
    message += "-- \r\nAlice\r\n";
    return message;
}

std::string GenerateKeyPem() {
    PrivateKey key(EVP_RSA_gen(2048));
    BioChain out(BIO_new(BIO_s_mem()));
    if (!key || !out ||
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        throw std::runtime_error("cannot generate the RSA key");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string PublicKeyBase64(const std::string& keyPem) {
    BioChain in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    PrivateKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error("cannot read the RSA key");
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_PUBKEY(key.get(), &der);
    std::string encoded(4 * ((static_cast<size_t>(derLength) + 2) / 3) + 1, '\0');
    const int encodedLength =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der, derLength);
    OPENSSL_free(der);
    encoded.resize(static_cast<size_t>(encodedLength));
    return encoded;
}

std::string ZoneText(const std::string& publicKey) {
    std::string record = "v=DKIM1; k=rsa; p=" + publicKey;
    // TXT strings hold at most 255 bytes; the record is split and joined again by the reader.
    std::string strings;
    for (size_t at = 0; at < record.size(); at += 200) {
        strings += " \"" + record.substr(at, 200) + "\"";
    }
    return std::string("$ORIGIN ") + kDomain + ".\n$TTL 300\n" + kSelector +
           "._domainkey IN TXT (" + strings + " )\n";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace cvdk::bench
