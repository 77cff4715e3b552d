// body_hash.cpp -- digests the canonical body without building it.
#include "dkim/body_hash.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "dkim/relaxed_scan.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
// Relaxed output is gathered into blocks of this size before it goes to the digest.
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

// Gathers the relaxed form of the text it is given into a block, and the block goes to the digest
// whenever it is full, so the digest always sees large updates whatever the body looks like.
// The text given to one Write must not end inside a run of blanks (a piece ends after a LF or
// at the last byte that stays).
class RelaxedWriter {
public:
    explicit RelaxedWriter(LimitedDigest& digest) : digest_(digest) {}

    bool Write(std::string_view text) {
        size_t done = 0;
        while (done < text.size()) {
            if (used_ + kRelaxedScanSlack >= kBlockSize) {
                Flush();
            }
            // The form is never longer than its text, so this slice fits whatever it holds.
            const size_t count =
                std::min(text.size() - done, kBlockSize - kRelaxedScanSlack - used_);
            used_ += RelaxBodyText(text.substr(done), count, block_ + used_);
            done += count;
        }
        Flush();
        return !failed_;
    }

private:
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
