// canonicalize.cpp -- simple and relaxed header and body forms.
#include "dkim/canonicalize.h"

#include <cstddef>
#include <utility>

#include "text/ascii.h"

namespace cvdk {
namespace {

// Both body forms end the same way: however many CR and LF bytes trail the text (in any mix, so
// bare-LF mail from Unix tools signs like CRLF mail), they are cut and exactly one CR LF follows.
size_t LengthBeforeTrailingBreaks(std::string_view body) {
    size_t keep = body.size();
    while (keep > 0 && IsLineBreak(body[keep - 1])) {
        --keep;
    }
    return keep;
}

// Reads a header block byte by byte in three states; one step handles the byte at `at`.
class RelaxedHeaderReader {
public:
    explicit RelaxedHeaderReader(std::string_view text) : text_(text) {
        block_.reserve(text.size() + 2);
    }

    std::string Run() {
        while (at_ < text_.size() && !stopped_) {
            if (state_ == State::kLineStart) {
                AtLineStart();
            } else if (state_ == State::kName) {
                InName();
            } else {
                InValue();
            }
        }
        if (startedWithField_) {
            block_.erase(0, 2);  // the CR LF emitted in front of the first field
        }
        return std::move(block_);
    }

private:
    enum class State { kLineStart, kName, kValue };

    void AtLineStart() {
        const char byte = text_[at_];
        if (IsBlank(byte)) {
            state_ = State::kValue;  // folded line: its blanks fall under the value rule
            return;
        }
        if (byte == '\r') {
            stopped_ = true;  // the empty line that ends the header block
            return;
        }
        startedWithField_ = startedWithField_ || block_.empty();
        block_ += "\r\n";
        afterColon_ = false;
        state_ = State::kName;
    }

    void InName() {
        const char byte = text_[at_++];
        if (byte == ':') {
            block_ += ':';
            while (at_ < text_.size() && IsBlank(text_[at_])) {
                ++at_;
            }
            afterColon_ = true;
            state_ = State::kValue;
            return;
        }
        if (!IsBlank(byte)) {
            // Kept: a line without a colon runs on, its CR LF included, into the next line's
            // name, so a broken line changes the hash instead of vanishing from it.
            block_ += LowerAscii(byte);
        }
    }

    void InValue() {
        const char byte = text_[at_];
        if (IsBlank(byte)) {
            while (at_ < text_.size() && IsBlank(text_[at_])) {
                ++at_;
            }
            const bool beforeLineEnd = at_ < text_.size() && text_[at_] == '\r';
            if (!beforeLineEnd && !afterColon_) {
                block_ += ' ';
            }
            return;
        }
        if (byte == '\r') {
            at_ += 2;  // the LF after the CR is taken on trust, not examined
            state_ = State::kLineStart;
            return;
        }
        // The bytes up to the next blank or CR are kept as they stand: taken as one run.
        size_t runEnd = at_ + 1;
        while (runEnd < text_.size() && !IsBlank(text_[runEnd]) && text_[runEnd] != '\r') {
            ++runEnd;
        }
        block_.append(text_, at_, runEnd - at_);
        afterColon_ = false;
        at_ = runEnd;
    }

    std::string_view text_;
    size_t at_ = 0;
    std::string block_;
    State state_ = State::kLineStart;
    bool afterColon_ = false;  // a colon was read and nothing of its value emitted yet
    bool startedWithField_ = false;
    bool stopped_ = false;
};

}  // namespace

std::string CanonicalizeHeadersRelaxed(std::string_view text) {
    return RelaxedHeaderReader(text).Run();
}

std::string CopyHeaderBlock(std::string_view message) {
    size_t first = 0;
    while (first < message.size() &&
           (message[first] == '\r' || message[first] == '\n' || message[first] == ' ')) {
        ++first;
    }
    const size_t end = message.find("\r\n\r\n", first);
    return std::string(message.substr(first, end == std::string_view::npos ? end : end - first));
}

std::string CanonicalizeBodySimple(std::string_view body) {
    const size_t keep = LengthBeforeTrailingBreaks(body);
    std::string canonical;
    canonical.reserve(keep + 2);
    canonical.append(body.substr(0, keep));
    canonical += "\r\n";
    return canonical;
}

std::string CanonicalizeBodyRelaxed(std::string_view body) {
    std::string canonical;
    canonical.reserve(body.size() + 2);
    bool blankPending = false;
    for (const char byte : body) {
        if (IsBlank(byte)) {
            blankPending = true;
            continue;
        }
        if (blankPending && !IsLineBreak(byte)) {
            canonical += ' ';
        }
        blankPending = false;
        canonical += byte;
    }
    canonical.resize(LengthBeforeTrailingBreaks(canonical));
    // Nothing left is the empty body, which RFC 6376 3.4.4 leaves without a CR LF.
    if (!canonical.empty()) {
        canonical += "\r\n";
    }
    return canonical;
}

}  // namespace cvdk
