// stage_bench.cpp -- one microbenchmark per stage of a message's path through the engines.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "corpus.h"
#include "dkim/body_hash.h"
#include "dkim/canonicalize.h"
#include "dkim/default_headers.h"
#include "dkim/header_hash.h"
#include "dkim/key_cache.h"
#include "ossl_handles.h"
#include "provider/message_file.h"

namespace cvdk::bench {
namespace {

constexpr size_t kBodyBytes = 10 * 1024 * 1024;

const std::string& Message() {
    static const std::string message = BuildMessage(kBodyBytes);
    return message;
}

std::string_view Body() {
    const std::string& message = Message();
    return std::string_view(message).substr(message.find("\r\n\r\n") + 4);
}

const std::string& KeyPem() {
    static const std::string key = GenerateKeyPem();
    return key;
}

void ReadMessage(benchmark::State& state) {
    const std::string path = "stage_bench_message.eml";
    WriteFile(path, Message());
    for (auto _ : state) {
        std::string text;
        benchmark::DoNotOptimize(ReadMessageFile(path.c_str(), &text));
    }
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Message().size()));
}
BENCHMARK(ReadMessage)->Unit(benchmark::kMillisecond);

void HeaderRelaxed(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(CanonicalizeHeadersRelaxed(Message()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Message().find("\r\n\r\n")));
}
BENCHMARK(HeaderRelaxed);

// The body digest as the engines take it.
template <int kRelaxed>
void BodyDigest(benchmark::State& state) {
    const std::string_view body = Body();
    for (auto _ : state) {
        benchmark::DoNotOptimize(DigestCanonicalBody(body, kRelaxed == 1, -1, DigestKind::kSha256));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BodyDigest<0>)->Name("BodyDigestSimple")->Unit(benchmark::kMillisecond);
BENCHMARK(BodyDigest<1>)->Name("BodyDigestRelaxed")->Unit(benchmark::kMillisecond);

// The relaxed form alone, counted and not digested.
void BodyRelaxedNoDigest(benchmark::State& state) {
    const std::string_view body = Body();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CanonicalBodyLength(body, true));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BodyRelaxedNoDigest)->Unit(benchmark::kMillisecond);

// The copying form the tests compare against.
void BodyRelaxedCopy(benchmark::State& state) {
    const std::string_view body = Body();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CanonicalizeBodyRelaxed(body));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BodyRelaxedCopy)->Unit(benchmark::kMillisecond);

void Sha256(benchmark::State& state) {
    const std::string_view body = Body();
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(Sha256)->Unit(benchmark::kMillisecond);

void DefaultHeaders(benchmark::State& state) {
    const HeaderBlock block = ReadHeaderBlock(Message());
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildDefaultHeaderList(block, false));
    }
}
BENCHMARK(DefaultHeaders);

void SignedHeaders(benchmark::State& state) {
    std::string headerBlock;
    std::string headerList;
    for (int i = 0; i < state.range(0); ++i) {
        headerBlock += "X-Field-" + std::to_string(i) + ": value\r\n";
        if (i > 0) {
            headerList += ':';
        }
        headerList.append("x-field-").append(std::to_string(i));
    }
    headerBlock += "From: a@bench.example\r\n\r\n";
    const HeaderBlock block = ReadHeaderBlock(headerBlock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            SignedHeaderBytes(headerBlock, block, headerList, "DKIM-Signature: b=", false));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(SignedHeaders)->RangeMultiplier(8)->Range(8, 4096)->Complexity();

void KeyParse(benchmark::State& state) {
    const std::string& pem = KeyPem();
    for (auto _ : state) {
        BioChain in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        PrivateKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        benchmark::DoNotOptimize(key.get());
    }
}
BENCHMARK(KeyParse)->Unit(benchmark::kMicrosecond);

void CachedKey(benchmark::State& state) {
    const std::string& pem = KeyPem();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CachedPrivateKey(pem).get());
    }
}
BENCHMARK(CachedKey);

void RsaSign(benchmark::State& state) {
    const std::string& pem = KeyPem();
    BioChain in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PrivateKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key.get())), '\0');
    for (auto _ : state) {
        DigestContext context(EVP_MD_CTX_new());
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(context.get(), "x", 1);
        unsigned int length = 0;
        EVP_SignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                      key.get());
    }
}
BENCHMARK(RsaSign)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cvdk::bench

BENCHMARK_MAIN();
