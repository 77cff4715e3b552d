// table_bench.cpp -- this module's rows of the benchmark table, and the cryptographic limit.
//
//   table_bench prepare DIR          writes key, zone, messages and signed messages into DIR
//   table_bench run DIR [--quick]    prints one result per line: kind, case, implementation, value
//   table_bench execute-sign FILE KEY   one SIGN through CV_Execute (for peak-memory runs)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "corpus.h"
#include "cvdomainkeys.h"
#include "dkim/canonicalize.h"
#include "dkim/header_hash.h"
#include "ossl_handles.h"
#include "provider/message_file.h"
#include "timing.h"

namespace cvdk::bench {
namespace {

struct SizeCase {
    const char* name;
    size_t bytes;
};
constexpr SizeCase kSizes[] = {{"1k", 1024}, {"100k", 100 * 1024}, {"10m", 10 * 1024 * 1024}};
constexpr const char* kCanons[] = {"simple", "relaxed"};

struct Settings {
    std::string folder;
    double budget = 1.0;      // seconds per measured cell
    double threadTime = 0.5;  // seconds per thread-count run
    bool linearity = true;
};

std::string MessagePath(const std::string& folder, const char* size) {
    return folder + "/msg-" + size + ".eml";
}

std::string SignedPath(const std::string& folder, const char* size, const char* canon) {
    return folder + "/signed-" + size + "-" + canon + ".eml";
}

// A signing record as a host fills it; DKIM_Sign leaves it reusable for the next call.
struct SignRecord {
    DKIM_OPTIONS record{};
    SignRecord(bool relaxed, const char* headerList = kSignedFields) {
        record.domain = strdup(kDomain);
        record.selector = strdup(kSelector);
        record.headerList = strdup(headerList);
        record.bodyRelaxed = relaxed ? 1 : 0;
        record.headerRelaxed = relaxed ? 1 : 0;
        record.useSha256 = 1;
        record.bodyLength = -1;
    }
    ~SignRecord() {
        std::free(record.domain);
        std::free(record.selector);
        std::free(record.headerList);
    }
};

std::string SignWithModule(const std::string& message, const std::string& keyPem, bool relaxed) {
    SignRecord options(relaxed);
    char* field = nullptr;
    if (DKIM_Sign(&options.record, message.c_str(), keyPem.c_str(), &field) != 1) {
        throw std::runtime_error("DKIM_Sign failed");
    }
    std::string signedMessage = std::string(field) + message;
    std::free(field);
    return signedMessage;
}

void Prepare(const std::string& folder) {
    const std::string keyPem = GenerateKeyPem();
    const std::string publicKey = PublicKeyBase64(keyPem);
    WriteFile(folder + "/key.pem", keyPem);
    WriteFile(folder + "/key.txt", "v=DKIM1; k=rsa; p=" + publicKey);
    WriteFile(folder + "/bench.zone", ZoneText(publicKey));
    for (const SizeCase& size : kSizes) {
        const std::string message = BuildMessage(size.bytes);
        WriteFile(MessagePath(folder, size.name), message);
        for (const char* canon : kCanons) {
            const bool relaxed = std::string_view(canon) == "relaxed";
            WriteFile(SignedPath(folder, size.name, canon),
                      SignWithModule(message, keyPem, relaxed));
        }
    }
}

void Print(const char* kind, const std::string& label, const char* implementation, double value) {
    std::printf("%s\t%s\t%s\t%.9g\n", kind, label.c_str(), implementation, value);
    std::fflush(stdout);
}

size_t MaxRuns(size_t bytes) {
    return bytes >= 1024 * 1024 ? 30 : 2000;
}

// The cryptographic work of one signature: SHA-256 over the canonical body and over the signed
// header bytes, and one RSA signature, on a key parsed beforehand.
struct CryptoWork {
    std::string body;
    std::string headerBytes;
    PrivateKey privateKey;
    PublicKey publicKey;
    std::string signature;

    unsigned int Digest(const std::string& bytes, unsigned char* digest) const {
        DigestContext context(EVP_MD_CTX_new());
        unsigned int length = 0;
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
        EVP_DigestFinal_ex(context.get(), digest, &length);
        return length;
    }
    void Sign() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        Digest(body, digest);
        DigestContext context(EVP_MD_CTX_new());
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(context.get(), headerBytes.data(), headerBytes.size());
        signature.resize(static_cast<size_t>(EVP_PKEY_get_size(privateKey.get())));
        unsigned int length = 0;
        if (EVP_SignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                          &length, privateKey.get()) != 1) {
            throw std::runtime_error("EVP_SignFinal failed");
        }
        signature.resize(length);
    }
    void Verify() const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        Digest(body, digest);
        DigestContext context(EVP_MD_CTX_new());
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
        EVP_DigestUpdate(context.get(), headerBytes.data(), headerBytes.size());
        if (EVP_VerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            static_cast<unsigned int>(signature.size()), publicKey.get()) != 1) {
            throw std::runtime_error("EVP_VerifyFinal failed");
        }
    }
};

CryptoWork PrepareCryptoWork(const std::string& message, const std::string& keyPem, bool relaxed) {
    CryptoWork work;
    const size_t headerEnd = message.find("\r\n\r\n");
    const std::string_view body = std::string_view(message).substr(headerEnd + 4);
    work.body = relaxed ? CanonicalizeBodyRelaxed(body) : CanonicalizeBodySimple(body);
    // A signature field of the usual length stands in for the one being built.
    const std::string field =
        "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=bench.example; s=perf;\r\n"
        " h=from:to:cc:subject:date:message-id:mime-version:content-type;\r\n"
        " bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n b=";
    work.headerBytes =
        SignedHeaderBytes(message, ReadHeaderBlock(message), kSignedFields, field, relaxed);
    BioChain in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    work.privateKey.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    EVP_PKEY_up_ref(work.privateKey.get());
    work.publicKey.reset(work.privateKey.get());
    work.Sign();
    return work;
}

void MeasureEngines(const Settings& settings, const std::string& keyPem) {
    for (const SizeCase& size : kSizes) {
        const std::string message = ReadFile(MessagePath(settings.folder, size.name));
        for (const char* canon : kCanons) {
            const bool relaxed = std::string_view(canon) == "relaxed";
            const std::string label = std::string(size.name) + "/" + canon;
            const std::string signedMessage =
                ReadFile(SignedPath(settings.folder, size.name, canon));
            if (DKIM_Verify(signedMessage.c_str(), kDomain, kSender) != VerifyPass) {
                throw std::runtime_error("the benchmark's own signature does not verify");
            }
            SignRecord options(relaxed);
            CryptoWork work = PrepareCryptoWork(message, keyPem, relaxed);
            // Each engine in turn with its limit, so that the ratio survives a busy machine.
            const auto [sign, signLimit] = MedianSecondsInTurn(
                [&] {
                    char* field = nullptr;
                    if (DKIM_Sign(&options.record, message.c_str(), keyPem.c_str(), &field) != 1) {
                        throw std::runtime_error("DKIM_Sign failed");
                    }
                    std::free(field);
                },
                [&] { work.Sign(); }, settings.budget, MaxRuns(size.bytes));
            Print("sign", label, "module", sign);
            Print("sign", label, "limit", signLimit);
            const auto [verify, verifyLimit] =
                MedianSecondsInTurn([&] { DKIM_Verify(signedMessage.c_str(), kDomain, kSender); },
                                    [&] { work.Verify(); }, settings.budget, MaxRuns(size.bytes));
            Print("verify", label, "module", verify);
            Print("verify", label, "limit", verifyLimit);
        }
    }
}

// Messages per second with threads threads calling one engine on their own copy of the 1 KB
// message for the given time.
template <typename Call>
double Throughput(int threads, double seconds, Call call) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<unsigned long> counts(static_cast<size_t>(threads) * 16, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            unsigned long done = 0;
            auto state = call.MakeState();
            ready.fetch_add(1);
            while (!go.load()) {
            }
            while (!stop.load(std::memory_order_relaxed)) {
                call.Run(state);
                ++done;
            }
            counts[static_cast<size_t>(t) * 16] = done;  // 16 apart: no shared cache line
        });
    }
    while (ready.load() < threads) {
    }
    const double start = Now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double elapsed = Now() - start;
    unsigned long total = 0;
    for (const unsigned long count : counts) {
        total += count;
    }
    return static_cast<double>(total) / elapsed;
}

struct SignCall {
    const std::string& message;
    const std::string& keyPem;
    struct State {
        std::string message;
        std::unique_ptr<SignRecord> options;
    };
    State MakeState() const { return {message, std::make_unique<SignRecord>(false)}; }
    void Run(State& state) const {
        char* field = nullptr;
        DKIM_Sign(&state.options->record, state.message.c_str(), keyPem.c_str(), &field);
        std::free(field);
    }
};

struct VerifyCall {
    const std::string& signedMessage;
    std::string MakeState() const { return signedMessage; }
    void Run(std::string& state) const { DKIM_Verify(state.c_str(), kDomain, kSender); }
};

// The cryptographic limit on many threads: each thread its own copy of the bytes, all sharing
// one parsed key, as the module's threads share its cached key.
struct LimitCall {
    CryptoWork& shared;
    bool sign;
    CryptoWork MakeState() const {
        CryptoWork work;
        work.body = shared.body;
        work.headerBytes = shared.headerBytes;
        work.signature = shared.signature;
        EVP_PKEY_up_ref(shared.privateKey.get());
        work.privateKey.reset(shared.privateKey.get());
        EVP_PKEY_up_ref(shared.publicKey.get());
        work.publicKey.reset(shared.publicKey.get());
        return work;
    }
    void Run(CryptoWork& work) const {
        if (sign) {
            work.Sign();
        } else {
            work.Verify();
        }
    }
};

void MeasureThreads(const Settings& settings, const std::string& keyPem) {
    const std::string message = ReadFile(MessagePath(settings.folder, "1k"));
    const std::string signedMessage = ReadFile(SignedPath(settings.folder, "1k", "simple"));
    CryptoWork work = PrepareCryptoWork(message, keyPem, false);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> counts;
    for (int threads = 1; threads < cores; threads *= 2) {
        counts.push_back(threads);
    }
    counts.push_back(cores);
    for (const int threads : counts) {
        Print("threads-sign", std::to_string(threads), "module",
              Throughput(threads, settings.threadTime, SignCall{message, keyPem}));
        Print("threads-verify", std::to_string(threads), "module",
              Throughput(threads, settings.threadTime, VerifyCall{signedMessage}));
        Print("threads-sign", std::to_string(threads), "limit",
              Throughput(threads, settings.threadTime, LimitCall{work, true}));
        Print("threads-verify", std::to_string(threads), "limit",
              Throughput(threads, settings.threadTime, LimitCall{work, false}));
    }
}

int32_t Execute(const std::string& request) {
    char reply[8192];
    uint32_t replySize = sizeof reply;
    return CV_Execute(request.c_str(), nullptr, reply, &replySize);
}

std::string SignRequest(const std::string& path, const std::string& keyPath, bool relaxed) {
    std::string request = "<COMMAND>SIGN</COMMAND><FILENAME>" + path + "</FILENAME><DOMAIN>" +
                          kDomain + "</DOMAIN><SELECTOR>" + kSelector + "</SELECTOR><KEYFILE>" +
                          keyPath + "</KEYFILE>";
    if (relaxed) {
        request += "<HEADER-CANON>relaxed</HEADER-CANON><BODY-CANON>relaxed</BODY-CANON>";
    }
    return request;
}

void MeasureExecute(const Settings& settings) {
    const std::string keyPath = settings.folder + "/key.pem";
    for (const SizeCase& size : kSizes) {
        const std::string message = ReadFile(MessagePath(settings.folder, size.name));
        const std::string path = settings.folder + "/execute-" + size.name + ".eml";
        const std::string request = SignRequest(path, keyPath, false);
        const double sign = MedianSeconds(
            [&] {
                if (Execute(request) != 1) {
                    throw std::runtime_error("CV_Execute SIGN failed");
                }
            },
            [&] { WriteFile(path, message); }, settings.budget, MaxRuns(size.bytes));
        Print("execute-sign", size.name, "module", sign);

        // The durable replacement alone: the same bytes written, synced and renamed into place.
        const std::string field(480, 'x');
        const std::string temporary = *TemporaryPathFor(path);
        const double durable = MedianSeconds(
            [&] {
                ReplacementFile output;
                if (!output.Create(temporary, path) || !output.Commit(field, message)) {
                    throw std::runtime_error("cannot replace the message file");
                }
            },
            settings.budget, MaxRuns(size.bytes));
        Print("execute-durable", size.name, "module", durable);

        const std::string signedPath = settings.folder + "/execute-signed-" + size.name + ".eml";
        WriteFile(signedPath, ReadFile(SignedPath(settings.folder, size.name, "simple")));
        const std::string verifyRequest = "<COMMAND>VERIFY</COMMAND><FILENAME>" + signedPath +
                                          "</FILENAME><DOMAIN>" + kDomain + "</DOMAIN><SENDER>" +
                                          kSender + "</SENDER>";
        Print("execute-verify", size.name, "module",
              MedianSeconds([&] { Execute(verifyRequest); }, settings.budget, MaxRuns(size.bytes)));
    }
}

double SignSeconds(const std::string& message, const std::string& keyPem, bool relaxed,
                   double budget, size_t maxRuns) {
    SignRecord options(relaxed);
    return MedianSeconds(
        [&] {
            char* field = nullptr;
            DKIM_Sign(&options.record, message.c_str(), keyPem.c_str(), &field);
            std::free(field);
        },
        budget, maxRuns);
}

// Time per MB from 1 MB to 100 MB (less the time of a 1 KB message, which is the signature and
// not the size), and time per h= name from 8 to 512 names.
void MeasureLinearity(const Settings& settings, const std::string& keyPem) {
    const std::string small = BuildMessage(1024);
    for (const size_t megabytes : {1, 10, 100}) {
        const std::string message = BuildMessage(megabytes * 1024 * 1024);
        for (const char* canon : kCanons) {
            const bool relaxed = std::string_view(canon) == "relaxed";
            const double fixed = SignSeconds(small, keyPem, relaxed, settings.budget, 2000);
            const double seconds =
                SignSeconds(message, keyPem, relaxed, settings.budget, megabytes >= 100 ? 3 : 10);
            Print("per-mb", std::to_string(megabytes) + "m/" + canon, "module",
                  (seconds - fixed) / static_cast<double>(megabytes));
        }
    }
    for (const int names : {8, 64, 512}) {
        std::string headerBlock;
        std::string headerList;
        for (int i = 0; i < names; ++i) {
            headerBlock += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
            if (i > 0) {
                headerList += ':';
            }
            headerList.append("x-field-").append(std::to_string(i));
        }
        headerBlock += "From: a@bench.example\r\n\r\n";
        const double seconds = MedianSeconds(
            [&] {
                SignedHeaderBytes(headerBlock, ReadHeaderBlock(headerBlock), headerList,
                                  "DKIM-Signature: v=1; b=", false);
            },
            settings.budget, 2000);
        Print("per-name", std::to_string(names), "module", seconds / names);
    }
}

int Run(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "prepare") {
        Prepare(argv[2]);
        return 0;
    }
    if (argc >= 4 && std::string_view(argv[1]) == "execute-sign") {
        const std::string path = argv[2];
        return Execute(SignRequest(path, argv[3], false)) == 1 ? 0 : 1;
    }
    if (argc < 3 || std::string_view(argv[1]) != "run") {
        std::fprintf(stderr, "usage: table_bench prepare DIR | run DIR [--quick|--smoke]\n");
        return 2;
    }
    Settings settings;
    settings.folder = argv[2];
    const std::string_view mode = argc >= 4 ? argv[3] : "";
    if (mode == "--quick") {
        settings.budget = 0.2;
        settings.threadTime = 0.2;
    } else if (mode == "--smoke") {
        settings.budget = 0.01;
        settings.threadTime = 0.05;
        settings.linearity = false;
    }
    setenv("CVDK_DNS", ("zone:" + settings.folder + "/bench.zone").c_str(), 1);
    const std::string keyPem = ReadFile(settings.folder + "/key.pem");
    MeasureEngines(settings, keyPem);
    MeasureThreads(settings, keyPem);
    MeasureExecute(settings);
    if (settings.linearity) {
        MeasureLinearity(settings, keyPem);
    }
    return 0;
}

}  // namespace
}  // namespace cvdk::bench

int main(int argc, char** argv) {
    try {
        return cvdk::bench::Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "table_bench: %s\n", error.what());
        return 1;
    }
}
