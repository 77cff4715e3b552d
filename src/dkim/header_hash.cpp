// header_hash.cpp -- feeds the h= fields into a digest.
#include "dkim/header_hash.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <unordered_map>
#include <vector>

#include "dkim/header_field.h"
#include "dkim/tag_list.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

constexpr size_t kNone = std::string_view::npos;

// An h= name as the digest looks it up: lower case, cut at its first SP and then its first HT
// (a signer's list written "from : to" still names From and To).
std::string NormalizedName(std::string_view piece) {
    std::string name(piece);
    std::transform(name.begin(), name.end(), name.begin(), LowerAscii);
    name.resize(std::min(name.find(' '), name.size()));
    name.resize(std::min(name.find('\t'), name.size()));
    return name;
}

struct FieldSpan {
    size_t start;
    size_t length;  // without the CR LF that ends the field's last line
};

// Where a field that begins at some offset ends, as GetHeaderField measures it.
struct FieldExtent {
    size_t end;   // first byte after the field's last line (its CR LF or the block's end)
    size_t next;  // continuation point; kNone when the field runs to the block's end
};

constexpr size_t kRunsToEnd = kNone;

// The block described once per hashing call, so that a long h= list over a long block costs
// one pass plus a lookup per name instead of a search of the whole block for every name. Built
// in place and never moved: the keys point into its own lowered copy of the block.
struct KeyedLine {
    uint64_t hash;
    std::string_view key;
    size_t start;

    friend bool operator<(const KeyedLine& left, const KeyedLine& right) {
        if (left.hash != right.hash) {
            return left.hash < right.hash;
        }
        if (left.key != right.key) {
            return left.key < right.key;
        }
        return left.start < right.start;
    }
};

// FNV-1a: cheap, and only an ordering aid; equal hashes still compare their keys.
uint64_t HashOf(std::string_view key) {
    uint64_t hash = 14695981039346656037ULL;
    for (const char byte : key) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
    }
    return hash;
}

struct FieldIndex {
    explicit FieldIndex(std::string_view headerBlock);
    FieldIndex(const FieldIndex&) = delete;
    FieldIndex& operator=(const FieldIndex&) = delete;

    std::string_view block;
    std::string lowered;              // block with A-Z lowered; keys below point into it
    std::vector<size_t> lineBreaks;   // offset of every "\r\n"
    std::vector<size_t> lastBreakOf;  // per line break: the one ending the field's last line
    // Every line start with its key (the lowered text from the line start to its first ':' or
    // LF, that byte included), sorted by key and then offset: one allocation and one sort, where
    // a hash table of lists would allocate for every distinct key. A hash of the key orders
    // first, so most comparisons look at two integers instead of two texts.
    std::vector<KeyedLine> lineStartsByKey;
};

FieldIndex::FieldIndex(std::string_view headerBlock) : block(headerBlock), lowered(headerBlock) {
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), LowerAscii);
    const size_t lines = static_cast<size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
    lineBreaks.reserve(lines);
    lineStartsByKey.reserve(lines);
    for (size_t at = block.find("\r\n"); at != kNone; at = block.find("\r\n", at + 2)) {
        lineBreaks.push_back(at);
    }
    // Bottom-up, because a folded line extends the field to wherever the next line's field ends.
    lastBreakOf.resize(lineBreaks.size());
    for (size_t i = lineBreaks.size(); i-- > 0;) {
        const size_t following = lineBreaks[i] + 2;
        if (following < block.size() && IsBlank(block[following])) {
            lastBreakOf[i] = i + 1 < lineBreaks.size() ? lastBreakOf[i + 1] : kRunsToEnd;
        } else {
            lastBreakOf[i] = i;
        }
    }
    const std::string_view keys = lowered;
    size_t lineStart = 0;
    while (lineStart < keys.size()) {
        // A plain loop: find_first_of with a two-byte set searches the set once per byte.
        size_t stop = lineStart;
        while (stop < keys.size() && keys[stop] != ':' && keys[stop] != '\n') {
            ++stop;
        }
        if (stop == keys.size()) {
            break;
        }
        const std::string_view key = keys.substr(lineStart, stop - lineStart + 1);
        lineStartsByKey.push_back({HashOf(key), key, lineStart});
        const size_t lineEnd = keys[stop] == '\n' ? stop : keys.find('\n', stop);
        if (lineEnd == kNone) {
            break;
        }
        lineStart = lineEnd + 1;
    }
    std::sort(lineStartsByKey.begin(), lineStartsByKey.end());
}

FieldExtent ExtentAt(const FieldIndex& index, size_t start) {
    const auto breakAfter =
        std::lower_bound(index.lineBreaks.begin(), index.lineBreaks.end(), start);
    if (breakAfter == index.lineBreaks.end()) {
        return {index.block.size(), kNone};
    }
    const size_t last = index.lastBreakOf[breakAfter - index.lineBreaks.begin()];
    if (last == kRunsToEnd) {
        return {index.block.size(), kNone};
    }
    return {index.lineBreaks[last], index.lineBreaks[last] + 2};
}

// The fields of name (lower case, no ':') top to bottom, as repeated GetHeaderField calls collect
// them: each search resumes after the previous field's folded lines, so a line start that lies
// inside an earlier field of the same name (after a bare LF) is not taken for a field of its own.
std::vector<FieldSpan> Occurrences(const FieldIndex& index, std::string_view name) {
    const size_t firstLf = name.find('\n');
    std::string key(name.substr(0, firstLf == kNone ? kNone : firstLf + 1));
    if (firstLf == kNone) {
        key += ':';
    }
    // Every line of this key lies between the first and the last possible offset.
    const uint64_t hash = HashOf(key);
    const auto first = std::lower_bound(index.lineStartsByKey.begin(), index.lineStartsByKey.end(),
                                        KeyedLine{hash, key, 0});
    const auto last =
        std::upper_bound(first, index.lineStartsByKey.end(), KeyedLine{hash, key, kNone});
    std::vector<FieldSpan> fields;
    size_t searchFrom = 0;
    for (auto entry = first; entry != last; ++entry) {
        const size_t start = entry->start;
        if (start < searchFrom) {
            continue;
        }
        // A name with a LF in it spans lines; the key matched its first line only.
        if (firstLf != kNone && !FieldNameAt(index.lowered, start, name)) {
            continue;
        }
        const FieldExtent extent = ExtentAt(index, start);
        fields.push_back({start, extent.end - start});
        if (extent.next == kNone) {
            break;
        }
        searchFrom = extent.next;
    }
    return fields;
}

// Blocks up to this size, with lists of at most so many names, are searched name by name: each
// name costs a pass over the block, which beats building the index only while both are small.
constexpr size_t kScannedBlockLimit = 8 * 1024;
constexpr std::ptrdiff_t kScannedNames = 16;

// The fields of name top to bottom, as repeated GetHeaderField calls find them, each search
// resuming after the previous field's folded lines.
std::vector<FieldSpan> ScannedOccurrences(std::string_view block, std::string_view name) {
    std::vector<FieldSpan> fields;
    size_t from = 0;
    while (from <= block.size()) {
        const std::optional<FieldLocation> found = LocateHeaderField(block.substr(from), name);
        if (!found) {
            break;
        }
        fields.push_back({from + found->start, found->length});
        if (found->next == kNone) {
            break;
        }
        from += found->next;
    }
    return fields;
}

struct NameState {
    size_t timesListed = 0;
    std::vector<FieldSpan> fields;
};

void AppendSignatureWithoutB(std::string& bytes, std::string_view signatureHeader) {
    const std::optional<std::string_view> value = FindTagValue(signatureHeader, "b");
    if (!value) {
        // The signer's relaxed line ends with bh= and has no b= tag yet; the empty tag is added
        // here so that it hashes like a received field with its value cut out.
        bytes += signatureHeader;
        bytes += " b=;";
        return;
    }
    const size_t valueStart = static_cast<size_t>(value->data() - signatureHeader.data());
    bytes += signatureHeader.substr(0, valueStart);
    bytes += signatureHeader.substr(valueStart + value->size());
}

}  // namespace

std::string SignedHeaderBytes(std::string_view headerList, std::string_view signatureHeader,
                              std::string_view headerBlock) {
    std::string bytes;
    // A block of the usual size is searched name by name, as GetHeaderField searches it; a large
    // one (or a long list) is indexed once, so that hostile input costs linear time. Both find
    // exactly the same fields.
    const bool indexed = headerBlock.size() > kScannedBlockLimit ||
                         std::count(headerList.begin(), headerList.end(), ':') >= kScannedNames;
    std::optional<FieldIndex> index;
    std::vector<std::pair<std::string, NameState>> names;
    std::unordered_map<std::string, NameState> indexedNames;
    size_t pieceStart = 0;
    while (pieceStart <= headerList.size()) {
        size_t pieceEnd = headerList.find(':', pieceStart);
        if (pieceEnd == kNone) {
            pieceEnd = headerList.size();
        }
        const std::string_view piece = headerList.substr(pieceStart, pieceEnd - pieceStart);
        pieceStart = pieceEnd + 1;
        if (piece.empty()) {
            continue;
        }
        std::string name = NormalizedName(piece);
        NameState* state = nullptr;
        if (indexed) {
            if (!index) {
                index.emplace(headerBlock);
            }
            const auto [entry, isNew] = indexedNames.try_emplace(name);
            state = &entry->second;
            if (isNew) {
                state->fields = Occurrences(*index, entry->first);
            }
        } else {
            const auto found = std::find_if(names.begin(), names.end(),
                                            [&](const auto& entry) { return entry.first == name; });
            if (found != names.end()) {
                state = &found->second;
            } else {
                std::vector<FieldSpan> fields = ScannedOccurrences(headerBlock, name);
                names.emplace_back(std::move(name), NameState{0, std::move(fields)});
                state = &names.back().second;
            }
        }
        ++state->timesListed;
        // RFC 6376 5.4.2: the k-th listing of a name signs the k-th instance from the bottom,
        // because fields added in transit sit above the signed ones.
        if (state->timesListed <= state->fields.size()) {
            const FieldSpan& field = state->fields[state->fields.size() - state->timesListed];
            bytes += headerBlock.substr(field.start, field.length);
            bytes += "\r\n";
        }
    }
    AppendSignatureWithoutB(bytes, signatureHeader);
    return bytes;
}

int32_t HashSignedHeaders(std::string_view headerList, std::string_view signatureHeader,
                          std::string_view headerBlock, Digest& digest) {
    return digest.Update(SignedHeaderBytes(headerList, signatureHeader, headerBlock)) ? 1 : 0;
}

}  // namespace cvdk
