// relaxed_scan.cpp -- builds the relaxed form of body text a vector or a machine word at a time.
#include "dkim/relaxed_scan.h"

#include <cstdint>
#include <cstring>

#include "text/ascii.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cvdk {
namespace {

// What becomes of a blank is decided by the byte after it alone, so a vector of bytes and the
// same vector one byte on tell every byte's fate at once: kept as it is, kept as SP (an HT), or
// dropped (a blank before a blank, a CR or a LF). The kept bytes are stored together and the
// vector paths never branch on the body's content except, below AVX-512, to pack a vector that
// drops something. Over the 10 MB benchmark body (one drop every few lines) the paths build the
// form at about 0.8 (bytewise), 2.1 (64-bit words), 7.7 (SSE2), 12 (AVX2) and 33 GB/s (AVX-512).

// The byte after a blank that makes the blank go.
constexpr bool EndsBlank(char next) {
    return IsBlank(next) || IsLineBreak(next);
}

// Bytes [at, stop) of text ending at end, a byte at a time; the other paths finish with it.
char* RelaxBytewise(const char* at, const char* stop, const char* end, char* out) {
    for (; at < stop; ++at) {
        if (!IsBlank(*at)) {
            *out++ = *at;
        } else if (at + 1 < end && !EndsBlank(at[1])) {
            *out++ = ' ';
        }
    }
    return out;
}

// Where no vector path is built (the 32-bit Windows build), a machine word and the same word one
// byte on are tested at once for a byte where a change can begin: an HT, or an SP before a blank,
// a CR or a LF. Words without one are copied as they are; a word with one goes byte by byte. A
// byte equal to c makes word ^ c hold a zero byte, and the usual test for one never misses it
// (it may also mark a byte above a real zero, which only sends a word byte by byte).
using Word = size_t;
constexpr Word kLowBits = ~Word{0} / 0xFF;
constexpr Word kHighBits = kLowBits * 0x80;

constexpr Word ZeroBytes(Word word) {
    return (word - kLowBits) & ~word & kHighBits;
}

constexpr Word BytesEqual(Word word, char byte) {
    return ZeroBytes(word ^ (kLowBits * static_cast<unsigned char>(byte)));
}

bool MayChange(const char* at) {
    Word bytes;
    Word next;
    std::memcpy(&bytes, at, sizeof bytes);
    std::memcpy(&next, at + 1, sizeof next);
    const Word nextEnds = BytesEqual(next, ' ') | BytesEqual(next, '\t') | BytesEqual(next, '\r') |
                          BytesEqual(next, '\n');
    return (BytesEqual(bytes, '\t') | (BytesEqual(bytes, ' ') & nextEnds)) != 0;
}

char* RelaxByWords(const char* at, const char* stop, const char* end, char* out) {
    constexpr size_t kWidth = sizeof(Word);
    while (static_cast<size_t>(stop - at) >= kWidth && static_cast<size_t>(end - at) > kWidth) {
        const char* unchanged = at;
        while (static_cast<size_t>(stop - unchanged) >= kWidth &&
               static_cast<size_t>(end - unchanged) > kWidth && !MayChange(unchanged)) {
            unchanged += kWidth;
        }
        std::memcpy(out, at, static_cast<size_t>(unchanged - at));
        out += unchanged - at;
        at = unchanged;
        const char* const wordEnd = at + kWidth <= stop ? at + kWidth : stop;
        out = RelaxBytewise(at, wordEnd, end, out);
        at = wordEnd;
    }
    return RelaxBytewise(at, stop, end, out);
}

#if defined(__x86_64__)
// Moves the bytes of the width stored at out that dropMask does not name to its front; returns
// how many there are. SSE2 has no byte shuffle, so its path packs with this plain loop without
// branches; a vector that drops something is rare enough in mail (a doubled blank, a blank at a
// line's end).
size_t PackKept(char* out, uint64_t dropMask, size_t width) {
    size_t kept = 0;
    for (size_t lane = 0; lane < width; ++lane) {
        out[kept] = out[lane];
        kept += static_cast<size_t>(((dropMask >> lane) & 1U) ^ 1U);
    }
    return kept;
}

// Each vector path stops where fewer than a vector and the byte after it are left before end,
// or fewer than a vector before stop, and returns where it stopped; *out moves past what it
// wrote.
const char* RelaxSse2(const char* at, const char* stop, const char* end, char** out) {
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    const __m128i lineFeed = _mm_set1_epi8('\n');
    char* written = *out;
    while (stop - at >= 16 && end - at > 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
        const __m128i isTab = _mm_cmpeq_epi8(bytes, tab);
        const __m128i isBlank = _mm_or_si128(isTab, _mm_cmpeq_epi8(bytes, space));
        const __m128i nextEnds = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(next, space), _mm_cmpeq_epi8(next, tab)),
            _mm_or_si128(_mm_cmpeq_epi8(next, carriageReturn), _mm_cmpeq_epi8(next, lineFeed)));
        const unsigned dropMask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(isBlank, nextEnds)));
        const __m128i spaced =
            _mm_or_si128(_mm_andnot_si128(isTab, bytes), _mm_and_si128(isTab, space));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(written), spaced);
        written += dropMask == 0 ? 16 : PackKept(written, dropMask, 16);
        at += 16;
    }
    *out = written;
    return at;
}

// For each set of lanes kept out of eight (bit n: lane n), those lanes' numbers in order, one
// per byte from the lowest: the shuffle that moves the kept bytes of eight together.
struct PackShuffles {
    uint64_t lanes[256];
};

constexpr PackShuffles MakePackShuffles() {
    PackShuffles table{};
    for (unsigned kept = 0; kept < 256; ++kept) {
        unsigned filled = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((kept >> lane) & 1U) {
                table.lanes[kept] |= static_cast<uint64_t>(lane) << (8 * filled++);
            }
        }
    }
    return table;
}

constexpr PackShuffles kPackShuffles = MakePackShuffles();

// Stores the bytes of half (16 lanes) that keepMask names, packed, at out, eight lanes at a time;
// returns out past them. Writes up to 16 bytes.
__attribute__((target("avx2,popcnt"))) char* PackHalf(__m128i half, unsigned keepMask, char* out) {
    const unsigned lowKept = keepMask & 0xFFU;
    const unsigned highKept = (keepMask >> 8) & 0xFFU;
    const __m128i lowOrder =
        _mm_cvtsi64_si128(static_cast<long long>(kPackShuffles.lanes[lowKept]));
    const __m128i highOrder = _mm_add_epi8(
        _mm_cvtsi64_si128(static_cast<long long>(kPackShuffles.lanes[highKept])), _mm_set1_epi8(8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(half, lowOrder));
    out += _mm_popcnt_u32(lowKept);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(half, highOrder));
    return out + _mm_popcnt_u32(highKept);
}

__attribute__((target("avx2,popcnt"))) const char* RelaxAvx2(const char* at, const char* stop,
                                                             const char* end, char** out) {
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i tab = _mm256_set1_epi8('\t');
    const __m256i carriageReturn = _mm256_set1_epi8('\r');
    const __m256i lineFeed = _mm256_set1_epi8('\n');
    char* written = *out;
    while (stop - at >= 32 && end - at > 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
        const __m256i isTab = _mm256_cmpeq_epi8(bytes, tab);
        const __m256i isBlank = _mm256_or_si256(isTab, _mm256_cmpeq_epi8(bytes, space));
        const __m256i nextEnds = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(next, space), _mm256_cmpeq_epi8(next, tab)),
            _mm256_or_si256(_mm256_cmpeq_epi8(next, carriageReturn),
                            _mm256_cmpeq_epi8(next, lineFeed)));
        const unsigned dropMask =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(isBlank, nextEnds)));
        const __m256i spaced = _mm256_blendv_epi8(bytes, space, isTab);
        at += 32;
        if (dropMask == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(written), spaced);
            written += 32;
            continue;
        }
        const unsigned keepMask = ~dropMask;
        written = PackHalf(_mm256_castsi256_si128(spaced), keepMask & 0xFFFFU, written);
        written = PackHalf(_mm256_extracti128_si256(spaced, 1), keepMask >> 16, written);
    }
    *out = written;
    return at;
}

// AVX-512 packs the kept bytes in one instruction, so it does not branch at all.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt"))) const char* RelaxAvx512(
    const char* at, const char* stop, const char* end, char** out) {
    const __m512i space = _mm512_set1_epi8(' ');
    const __m512i tab = _mm512_set1_epi8('\t');
    const __m512i carriageReturn = _mm512_set1_epi8('\r');
    const __m512i lineFeed = _mm512_set1_epi8('\n');
    char* written = *out;
    while (stop - at >= 64 && end - at > 64) {
        const __m512i bytes = _mm512_loadu_si512(at);
        const __m512i next = _mm512_loadu_si512(at + 1);
        const __mmask64 isTab = _mm512_cmpeq_epi8_mask(bytes, tab);
        const __mmask64 isBlank = isTab | _mm512_cmpeq_epi8_mask(bytes, space);
        const __mmask64 nextEnds =
            _mm512_cmpeq_epi8_mask(next, space) | _mm512_cmpeq_epi8_mask(next, tab) |
            _mm512_cmpeq_epi8_mask(next, carriageReturn) | _mm512_cmpeq_epi8_mask(next, lineFeed);
        const __mmask64 keep = ~(isBlank & nextEnds);
        const __m512i spaced = _mm512_mask_mov_epi8(bytes, isTab, space);
        _mm512_storeu_si512(written, _mm512_maskz_compress_epi8(keep, spaced));
        written += _mm_popcnt_u64(keep);
        at += 64;
    }
    *out = written;
    return at;
}
#endif

std::vector<RelaxedScanPath> FindPaths() {
    std::vector<RelaxedScanPath> paths = {RelaxedScanPath::kBytewise, RelaxedScanPath::kWords};
#if defined(__x86_64__)
    __builtin_cpu_init();  // run among the static initializers: the feature table may be unset
    paths.push_back(RelaxedScanPath::kSse2);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
        paths.push_back(RelaxedScanPath::kAvx2);
    }
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
        __builtin_cpu_supports("popcnt")) {
        paths.push_back(RelaxedScanPath::kAvx512);
    }
#endif
    return paths;
}

// Found once, as the module is loaded. A function's own static would be guarded by a lock at its
// first use, and the Windows runtime's lock holds handles that outlive an unload of the module.
const std::vector<RelaxedScanPath> kPaths = FindPaths();
const RelaxedScanPath kFastest = kPaths.back();

}  // namespace

const std::vector<RelaxedScanPath>& AvailableRelaxedScanPaths() {
    return kPaths;
}

size_t RelaxBodyText(std::string_view text, size_t count, char* out, RelaxedScanPath path) {
    const char* at = text.data();
    const char* const stop = text.data() + count;
    const char* const end = text.data() + text.size();
    char* written = out;
    switch (path) {
#if defined(__x86_64__)
        case RelaxedScanPath::kAvx512:
            at = RelaxAvx512(at, stop, end, &written);
            break;
        case RelaxedScanPath::kAvx2:
            at = RelaxAvx2(at, stop, end, &written);
            break;
        case RelaxedScanPath::kSse2:
            at = RelaxSse2(at, stop, end, &written);
            break;
#endif
        case RelaxedScanPath::kWords:
            return static_cast<size_t>(RelaxByWords(at, stop, end, written) - out);
        default:
            break;  // bytewise, and the vector paths of builds that have none
    }
    written = RelaxBytewise(at, stop, end, written);
    return static_cast<size_t>(written - out);
}

size_t RelaxBodyText(std::string_view text, size_t count, char* out) {
    return RelaxBodyText(text, count, out, kFastest);
}

}  // namespace cvdk
