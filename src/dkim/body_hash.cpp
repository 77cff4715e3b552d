// body_hash.cpp -- digests the canonical body without building it.
#include "dkim/body_hash.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "text/ascii.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cvdk {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
// Relaxed output is gathered into blocks of this size before it goes to the digest, so the
// digest always sees large updates whatever the body looks like.
constexpr size_t kBlockSize = 64 * 1024;

// Feeds the digest (when there is one) the canonical bytes up to limit, and counts all of them.
class LimitedDigest {
public:
    LimitedDigest(Digest* digest, size_t limit) : digest_(digest), limit_(limit) {}

    bool Add(const char* bytes, size_t length) {
        const size_t room = limit_ > counted_ ? limit_ - counted_ : 0;
        const size_t taken = std::min(room, length);
        counted_ += length;
        return taken == 0 || digest_ == nullptr || digest_->Update(std::string_view(bytes, taken));
    }
    size_t Counted() const { return counted_; }

private:
    Digest* digest_;
    size_t limit_;
    size_t counted_ = 0;
};

// The relaxed form of text, whose last byte is neither blank nor a line break: a run of blanks
// becomes one SP unless a line break follows it, when it goes; everything else is kept. Because
// the last byte is not blank, every run has a byte after it.
//
// Most bytes are kept as they are, so the text is scanned a vector at a time for the only bytes
// where a change can begin: an HT, or an SP followed by a byte up to SP (a blank, a line break,
// or a rare control byte, for which the run rule then keeps the SP as it is). Whole vectors are
// stored into the block and only the kept part counted, so the common case is one load, a few
// compares and one store per vector.
class RelaxedWriter {
public:
    explicit RelaxedWriter(LimitedDigest& digest) : digest_(digest) {}

    bool Write(std::string_view text) {
        const char* at = text.data();
        const char* const end = text.data() + text.size();
#if defined(__x86_64__)
        static const bool hasAvx2 = __builtin_cpu_supports("avx2");
        at = hasAvx2 ? ScanAvx2(at, end) : ScanSse2(at, end);
#endif
        while (at < end) {
            if (used_ + 2 > kBlockSize) {
                Flush();
            }
            if (MayChange(at, end)) {
                at = CollapseRun(at, end);
            } else {
                block_[used_++] = *at++;
            }
        }
        Flush();
        return !failed_;
    }

private:
    static bool MayChange(const char* at, const char* end) {
        return *at == '\t' ||
               (*at == ' ' && at + 1 < end && static_cast<unsigned char>(at[1]) <= ' ');
    }

    // at is the first blank of a run: the run becomes one SP, or nothing before a line break.
    // Needs room for one byte in the block.
    const char* CollapseRun(const char* at, const char* end) {
        const char* runEnd = at + 1;
        while (runEnd < end && IsBlank(*runEnd)) {
            ++runEnd;
        }
        if (runEnd < end && !IsLineBreak(*runEnd)) {
            block_[used_++] = ' ';
        }
        return runEnd;
    }

#if defined(__x86_64__)
    // Both scans stop once fewer than a vector and the byte after it are left.
    __attribute__((target("avx2"))) const char* ScanAvx2(const char* at, const char* end) {
        const __m256i space = _mm256_set1_epi8(' ');
        const __m256i tab = _mm256_set1_epi8('\t');
        while (end - at > 32) {
            if (used_ + 33 > kBlockSize) {
                Flush();
            }
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
            const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
            const __m256i nextLow = _mm256_cmpeq_epi8(_mm256_max_epu8(next, space), space);
            const __m256i change =
                _mm256_or_si256(_mm256_cmpeq_epi8(bytes, tab),
                                _mm256_and_si256(_mm256_cmpeq_epi8(bytes, space), nextLow));
            const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(change));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(block_ + used_), bytes);
            if (mask == 0) {
                used_ += 32;
                at += 32;
                continue;
            }
            const unsigned kept = static_cast<unsigned>(__builtin_ctz(mask));
            used_ += kept;
            at = CollapseRun(at + kept, end);
        }
        return at;
    }

    const char* ScanSse2(const char* at, const char* end) {
        const __m128i space = _mm_set1_epi8(' ');
        const __m128i tab = _mm_set1_epi8('\t');
        while (end - at > 16) {
            if (used_ + 17 > kBlockSize) {
                Flush();
            }
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
            const __m128i nextLow = _mm_cmpeq_epi8(_mm_max_epu8(next, space), space);
            const __m128i change = _mm_or_si128(
                _mm_cmpeq_epi8(bytes, tab), _mm_and_si128(_mm_cmpeq_epi8(bytes, space), nextLow));
            const int mask = _mm_movemask_epi8(change);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block_ + used_), bytes);
            if (mask == 0) {
                used_ += 16;
                at += 16;
                continue;
            }
            const int kept = __builtin_ctz(mask);
            used_ += static_cast<size_t>(kept);
            at = CollapseRun(at + kept, end);
        }
        return at;
    }
#endif

    // A refused update is remembered and reported once at the end.
    void Flush() {
        if (!digest_.Add(block_, used_)) {
            failed_ = true;
        }
        used_ = 0;
    }

    LimitedDigest& digest_;
    bool failed_ = false;
    size_t used_ = 0;
    char block_[kBlockSize];
};

// The body is taken in pieces of about this many bytes, each ending just after a LF, so that the
// check for bare line breaks and the digest read each piece while it is in the cache.
constexpr size_t kPieceSize = 64 * 1024;

// Passes the canonical body through digest (nullptr: counts only); false when it was refused.
// *bareLineBreak tells whether the body holds a CR or LF outside a CR LF.
bool FeedCanonicalBody(std::string_view body, bool relaxed, LimitedDigest& digest,
                       bool* bareLineBreak) {
    // Both forms end the same way: the trailing line breaks (and, relaxed, the blanks among
    // them, which go anyway) are cut and one CR LF follows; the rest is taken as it stands.
    size_t keep = body.size();
    while (keep > 0 && (IsLineBreak(body[keep - 1]) || (relaxed && IsBlank(body[keep - 1])))) {
        --keep;
    }
    // What is cut starts after a byte that is no line break, as every piece starts after a LF:
    // each is checked on its own and together they are the whole body.
    bool bare = HasBareLineBreak(body.substr(keep));
    bool added = true;
    std::unique_ptr<RelaxedWriter> writer;
    if (relaxed) {
        writer = std::make_unique<RelaxedWriter>(digest);
    }
    size_t start = 0;
    while (start < keep && added) {
        size_t end = std::min(start + kPieceSize, keep);
        if (end < keep) {
            // A piece ends just after a LF, so a relaxed piece never ends inside a blank run.
            const void* lineFeed = std::memchr(body.data() + end, '\n', keep - end);
            end = lineFeed == nullptr
                      ? keep
                      : static_cast<size_t>(static_cast<const char*>(lineFeed) - body.data()) + 1;
        }
        const std::string_view piece = body.substr(start, end - start);
        bare = bare || HasBareLineBreak(piece);
        added = relaxed ? writer->Write(piece) : digest.Add(piece.data(), piece.size());
        start = end;
    }
    // A relaxed body with no content left is empty, without the CR LF that closes every other
    // body (RFC 6376 3.4.4); a simple one is a single CR LF (3.4.3).
    if (!relaxed || keep > 0) {
        added = added && digest.Add(kLineEnd.data(), kLineEnd.size());
    }
    if (bareLineBreak != nullptr) {
        *bareLineBreak = bare;
    }
    return added;
}

}  // namespace

std::optional<BodyDigest> DigestCanonicalBody(std::string_view body, bool relaxed, int64_t limit,
                                              DigestKind kind) {
    Digest context;
    if (!context.Start(kind)) {
        return std::nullopt;
    }
    LimitedDigest digest(&context, limit < 0 ? SIZE_MAX : static_cast<size_t>(limit));
    bool bareLineBreak = false;
    if (!FeedCanonicalBody(body, relaxed, digest, &bareLineBreak)) {
        return std::nullopt;
    }
    std::optional<std::string> value = context.Finish();
    if (!value) {
        return std::nullopt;
    }
    return BodyDigest{std::move(*value), digest.Counted(), bareLineBreak};
}

bool EndsInBlankWithoutLineEnd(std::string_view body) {
    return !body.empty() && IsBlank(body.back());
}

size_t CanonicalBodyLength(std::string_view body, bool relaxed) {
    LimitedDigest counter(nullptr, SIZE_MAX);
    FeedCanonicalBody(body, relaxed, counter, nullptr);
    return counter.Counted();
}

std::optional<std::string> DigestLineBreakBody(int64_t limit, DigestKind kind) {
    const size_t length =
        limit < 0 ? kLineEnd.size() : std::min(static_cast<size_t>(limit), kLineEnd.size());
    Digest digest;
    if (!digest.Start(kind) || !digest.Update(kLineEnd.substr(0, length))) {
        return std::nullopt;
    }
    return digest.Finish();
}

}  // namespace cvdk
