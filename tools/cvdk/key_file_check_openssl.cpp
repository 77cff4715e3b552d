// key_file_check_openssl.cpp -- the private key of a PEM text, as libcrypto reads it.
#include <climits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "key_file_check.h"
#include "platform/owned_handle.h"

namespace cvdk {
namespace {

using Bio = std::unique_ptr<BIO, Releaser<&BIO_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Releaser<&EVP_PKEY_free>>;

// Declines every pass phrase, so that libcrypto never asks for one on the terminal.
int NoPassPhrase(char*, int, int, void*) {
    return -1;
}

}  // namespace

const bool kSignsWithEd25519 = true;

KeyFileContents ReadKeyFile(std::string_view pem) {
    if (pem.size() > INT_MAX) {
        return {};
    }
    const Bio source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // PEM_read_bio_PrivateKey passes over blocks of other kinds (a certificate) to the first key.
    const PrivateKey key(
        source ? PEM_read_bio_PrivateKey(source.get(), nullptr, &NoPassPhrase, nullptr) : nullptr);
    ERR_clear_error();
    if (!key) {
        return {};
    }
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA:
            return {KeyFileContents::Kind::kRsa, EVP_PKEY_get_bits(key.get())};
        case EVP_PKEY_ED25519:
            return {KeyFileContents::Kind::kEd25519, 0};
        default:
            return {KeyFileContents::Kind::kOther, 0};
    }
}

}  // namespace cvdk
