// ossl_handles.h -- owning handles for the libcrypto objects the benchmarks make themselves.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "platform/owned_handle.h"

namespace cvdk {

using DigestContext = std::unique_ptr<EVP_MD_CTX, Releaser<&EVP_MD_CTX_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Releaser<&EVP_PKEY_free>>;
using PublicKey = std::unique_ptr<EVP_PKEY, Releaser<&EVP_PKEY_free>>;
using BioChain = std::unique_ptr<BIO, Releaser<&BIO_free_all>>;

}  // namespace cvdk
