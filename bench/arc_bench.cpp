// arc_bench.cpp -- the ARC rows of the benchmark table: sealing and validating, beside the
// cryptographic work each needs.
//
//   arc_bench prepare DIR          writes the ARC messages into DIR (after table_bench prepare)
//   arc_bench run DIR [--quick]    prints one result per line: kind, case, implementation, value
//
// The messages are the table's relaxed-signed ones as a receiving hop sees them: an
// Authentication-Results field of the hop on top (with arc= as the hop found the chain), and
// before that the sets of the earlier hops, all sealed with the table's key under bench.example,
// so that one key record of the zone serves every signature.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "corpus.h"
#include "dkim/arc_chain.h"
#include "dkim/arc_sealer.h"
#include "dkim/canonicalize.h"
#include "dkim/header_block.h"
#include "dkim/header_hash.h"
#include "ossl_handles.h"
#include "timing.h"

namespace cvdk::bench {
namespace {

struct SizeCase {
    const char* name;
    size_t bytes;
};
constexpr SizeCase kArcSizes[] = {{"1k", 1024}, {"100k", 100 * 1024}};

// t= of every set made here: fixed, so that the messages are the same at every run, and in the
// past, so that no verifier takes it for a signature from the future.
constexpr int64_t kSealTime = 1798000000;

std::string HopId(int hop) {
    return "mx" + std::to_string(hop) + ".bench.example";
}

std::string ArcPath(const std::string& folder, const char* size, const char* stage) {
    return folder + "/arc-" + stage + "-" + size + ".eml";
}

// The rules a receiving host validates under: key limits honoured, t= and x= checked.
VerifyRules HostRules() {
    VerifyRules rules;
    rules.honourKeyLimits = true;
    rules.checkExpiry = true;
    rules.now = static_cast<int64_t>(std::time(nullptr));
    rules.clockAllowance = 300;
    rules.acceptRsaSha1 = false;
    return rules;
}

ArcSealRequest SealRequest(int hop) {
    ArcSealRequest request;
    request.domain = kDomain;
    request.selector = kSelector;
    request.authservId = HopId(hop);
    request.timestamp = kSealTime;
    request.rules = HostRules();
    return request;
}

// What hop writes on arrival: its DKIM result and the chain's status as it found it.
std::string Arrived(int hop, const char* chainStatus, const std::string& message) {
    return "Authentication-Results: " + HopId(hop) +
           "; dkim=pass header.d=bench.example header.s=perf; arc=" + chainStatus + "\r\n" +
           message;
}

std::string Sealed(int hop, const std::string& message, const std::string& keyPem) {
    const ArcSealOutcome outcome = SealMessage(SealRequest(hop), message, keyPem.c_str());
    if (!outcome.sealed || outcome.instance != hop) {
        throw std::runtime_error("cannot seal at hop " + std::to_string(hop) + ": " +
                                 outcome.refusal);
    }
    return outcome.fields + message;
}

void Prepare(const std::string& folder) {
    setenv("CVDK_DNS", ("zone:" + folder + "/bench.zone").c_str(), 1);
    const std::string keyPem = ReadFile(folder + "/key.pem");
    for (const SizeCase& size : kArcSizes) {
        const std::string base = ReadFile(folder + "/signed-" + size.name + "-relaxed.eml");
        const std::string first = Arrived(1, "none", base);
        const std::string second = Arrived(2, "pass", Sealed(1, first, keyPem));
        const std::string third = Arrived(3, "pass", Sealed(2, second, keyPem));
        const std::string chain = Sealed(3, third, keyPem);
        const ArcValidation validation = ValidateArcChain(chain, HostRules());
        if (validation.status != ArcStatus::kPass || validation.newest != 3) {
            throw std::runtime_error("the benchmark's own chain does not pass: " +
                                     validation.reason);
        }
        WriteFile(ArcPath(folder, size.name, "0sets"), first);
        WriteFile(ArcPath(folder, size.name, "2sets"), third);
        WriteFile(ArcPath(folder, size.name, "3hops"), chain);
    }
}

void Print(const char* kind, const std::string& label, const char* implementation, double value) {
    std::printf("%s\t%s\t%s\t%.9g\n", kind, label.c_str(), implementation, value);
    std::fflush(stdout);
}

// The cryptographic work of an ARC step on a key parsed beforehand: SHA-256 over the relaxed
// body once (every signature of the chain covers the same body in the same form), then for each
// signature made SHA-256 over its header bytes and one RSA signature, and for each signature
// checked SHA-256 over its bytes and one RSA verification.
struct ArcCryptoWork {
    std::string body;
    std::vector<std::string> toSign;
    std::vector<std::string> toVerify;
    std::vector<std::string> signatures;  // of toVerify, made at preparation
    PrivateKey privateKey;

    void Digest(const std::string& bytes) const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        DigestContext context(EVP_MD_CTX_new());
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
        EVP_DigestFinal_ex(context.get(), digest, &length);
    }
    std::string SignOne(const std::string& bytes) const {
        DigestContext context(EVP_MD_CTX_new());
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
        std::string signature(static_cast<size_t>(EVP_PKEY_get_size(privateKey.get())), '\0');
        unsigned int length = 0;
        if (EVP_SignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                          &length, privateKey.get()) != 1) {
            throw std::runtime_error("EVP_SignFinal failed");
        }
        signature.resize(length);
        return signature;
    }
    void Run() const {
        Digest(body);
        for (const std::string& bytes : toSign) {
            SignOne(bytes);
        }
        for (size_t i = 0; i < toVerify.size(); ++i) {
            DigestContext context(EVP_MD_CTX_new());
            EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
            EVP_DigestUpdate(context.get(), toVerify[i].data(), toVerify[i].size());
            if (EVP_VerifyFinal(
                    context.get(), reinterpret_cast<const unsigned char*>(signatures[i].data()),
                    static_cast<unsigned int>(signatures[i].size()), privateKey.get()) != 1) {
                throw std::runtime_error("EVP_VerifyFinal failed");
            }
        }
    }
};

PrivateKey ReadKey(const std::string& keyPem) {
    BioChain in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    PrivateKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error("cannot read the RSA key");
    }
    return key;
}

// The bytes each signature of message's chain covers, newest set's message signature first
// (when withSignatures, every set's), then the seals, oldest first.
struct ChainBytes {
    std::vector<std::string> signatures;
    std::vector<std::string> seals;
};

ChainBytes BytesOfChain(const std::string& message, bool everySignature) {
    const HeaderBlock block = ReadHeaderBlock(message);
    const ArcValidation validation = ValidateArcChain(message, HostRules());
    if (validation.status != ArcStatus::kPass) {
        throw std::runtime_error("the chain does not pass: " + validation.reason);
    }
    ChainBytes bytes;
    for (size_t n = validation.fields.size(); n > 0; --n) {
        const ArcSet& set = validation.fields[n - 1];
        const std::string_view field = FieldText(message, block.fields[set.signature]);
        const ArcSignatureReading reading =
            ReadArcSignature(FieldValue(message, block.fields[set.signature]), false, false);
        if (!reading.signature) {
            throw std::runtime_error("cannot read the chain's message signature");
        }
        bytes.signatures.push_back(
            SignedHeaderBytes(message, block, reading.signature->headerList, field, true));
        if (!everySignature) {
            break;
        }
    }
    for (size_t n = 1; n <= validation.fields.size(); ++n) {
        const std::vector<ArcSet> sets(validation.fields.begin(),
                                       validation.fields.begin() + static_cast<long>(n));
        bytes.seals.push_back(ArcSealedBytes(message, block, sets));
    }
    return bytes;
}

std::string RelaxedBody(const std::string& message) {
    return CanonicalizeBodyRelaxed(BodyOf(message, ReadHeaderBlock(message)));
}

// Sealing: the new set's message signature and seal, taken from the sealed message itself.
ArcCryptoWork SealWork(const std::string& message, int hop, const std::string& keyPem) {
    ArcCryptoWork work;
    work.privateKey = ReadKey(keyPem);
    const std::string sealed = Sealed(hop, message, keyPem);
    const ChainBytes bytes = BytesOfChain(sealed, false);
    work.body = RelaxedBody(message);
    work.toSign = {bytes.signatures.front(), bytes.seals.back()};
    return work;
}

// Validating: the newest message signature (every one of them when everySignature, as the
// oldest instance that still verifies needs) and every seal.
ArcCryptoWork ValidateWork(const std::string& message, bool everySignature,
                           const std::string& keyPem) {
    ArcCryptoWork work;
    work.privateKey = ReadKey(keyPem);
    const ChainBytes bytes = BytesOfChain(message, everySignature);
    work.body = RelaxedBody(message);
    work.toVerify = bytes.signatures;
    work.toVerify.insert(work.toVerify.end(), bytes.seals.begin(), bytes.seals.end());
    for (const std::string& covered : work.toVerify) {
        work.signatures.push_back(work.SignOne(covered));
    }
    return work;
}

// The work of sealing a message that already carries a chain when the chain is validated again
// first, as SealMessage does: the validation's and the seal's together, the body hashed once.
ArcCryptoWork SealAndValidateWork(const std::string& message, int hop, const std::string& keyPem) {
    ArcCryptoWork work = ValidateWork(message, false, keyPem);
    work.toSign = SealWork(message, hop, keyPem).toSign;
    return work;
}

void MeasureSizes(double budget, const std::string& folder, const std::string& keyPem) {
    for (const SizeCase& size : kArcSizes) {
        const size_t maxRuns = 2000;
        // Sealing: hop 1 seals a message without a chain, hop 3 one with two sets.
        const struct {
            const char* stage;
            int hop;
        } seals[] = {{"0sets", 1}, {"2sets", 3}};
        for (const auto& seal : seals) {
            const std::string message = ReadFile(ArcPath(folder, size.name, seal.stage));
            const std::string label = std::string(size.name) + "/" + seal.stage;
            const ArcSealRequest request = SealRequest(seal.hop);
            const ArcCryptoWork work = SealWork(message, seal.hop, keyPem);
            const auto [module, limit] = MedianSecondsInTurn(
                [&] {
                    if (!SealMessage(request, message, keyPem.c_str()).sealed) {
                        throw std::runtime_error("SealMessage failed");
                    }
                },
                [&] { work.Run(); }, budget, maxRuns);
            Print("arc-seal", label, "module", module);
            Print("arc-seal", label, "limit", limit);
            if (seal.hop > 1) {
                const ArcCryptoWork both = SealAndValidateWork(message, seal.hop, keyPem);
                Print("arc-seal", label, "limit-chain",
                      MedianSeconds([&] { both.Run(); }, budget, maxRuns));
            }
        }

        const std::string chain = ReadFile(ArcPath(folder, size.name, "3hops"));
        const std::string label = std::string(size.name) + "/3hops";
        const VerifyRules rules = HostRules();
        const ArcCryptoWork work = ValidateWork(chain, false, keyPem);
        // The receiver's path for cv=: the chain's status alone (ArcChecks::kChainStatus).
        const auto [module, limit] = MedianSecondsInTurn(
            [&] {
                if (ValidateArcChain(chain, rules, ArcChecks::kChainStatus).status !=
                    ArcStatus::kPass) {
                    throw std::runtime_error("ValidateArcChain does not pass");
                }
            },
            [&] { work.Run(); }, budget, maxRuns);
        Print("arc-validate", label, "module", module);
        Print("arc-validate", label, "limit", limit);
        const ArcCryptoWork every = ValidateWork(chain, true, keyPem);
        Print("arc-validate", label, "limit-chain",
              MedianSeconds([&] { every.Run(); }, budget, maxRuns));
        // The whole validation, every message signature checked for arc.oldest-pass, as
        // cvdk arc-verify and the milter make it, against that work's own limit.
        const std::string everyLabel = label + "+op";
        const auto [moduleEvery, limitEvery] = MedianSecondsInTurn(
            [&] {
                if (ValidateArcChain(chain, rules, ArcChecks::kEverySignature).status !=
                    ArcStatus::kPass) {
                    throw std::runtime_error("ValidateArcChain does not pass");
                }
            },
            [&] { every.Run(); }, budget, maxRuns);
        Print("arc-validate", everyLabel, "module", moduleEvery);
        Print("arc-validate", everyLabel, "limit", limitEvery);
    }
}

int Run(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "prepare") {
        Prepare(argv[2]);
        return 0;
    }
    if (argc < 3 || std::string_view(argv[1]) != "run") {
        std::fprintf(stderr, "usage: arc_bench prepare DIR | run DIR [--quick|--smoke]\n");
        return 2;
    }
    const std::string folder = argv[2];
    const std::string_view mode = argc >= 4 ? argv[3] : "";
    const double budget = mode == "--quick" ? 0.2 : mode == "--smoke" ? 0.01 : 1.0;
    setenv("CVDK_DNS", ("zone:" + folder + "/bench.zone").c_str(), 1);
    MeasureSizes(budget, folder, ReadFile(folder + "/key.pem"));
    return 0;
}

}  // namespace
}  // namespace cvdk::bench

int main(int argc, char** argv) {
    try {
        return cvdk::bench::Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "arc_bench: %s\n", error.what());
        return 1;
    }
}
