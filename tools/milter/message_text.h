// message_text.h -- the message rebuilt from milter callbacks, and header fields split for them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

// Collects a message as a milter receives it into the one CR LF text the module reads: each
// header field as name, ":" and the value exactly as given (its leading space included when the
// MTA keeps it), folded lines and body lines ending in CR LF, an empty line between. Bare LF
// becomes CR LF; everything else is kept byte for byte. Past the size limit the text is dropped
// and only the count goes on, so a huge message costs no memory.
class MessageText {
public:
    explicit MessageText(size_t sizeLimit) : sizeLimit_(sizeLimit) {}

    void AddHeader(std::string_view name, std::string_view value);
    void EndHeaders();
    void AddBody(std::string_view chunk);

    // True once the message has grown past the size limit; text() is then empty.
    bool IsOverLimit() const { return receivedSize_ > sizeLimit_; }
    // Bytes received so far, counted as rebuilt (with CR LF line ends).
    size_t receivedSize() const { return receivedSize_; }
    const std::string& text() const { return text_; }

private:
    void Append(std::string_view part);
    // Counts run, and keeps it unless the message is over the limit (when the text goes).
    void Take(std::string_view run);

    size_t sizeLimit_;
    size_t receivedSize_ = 0;
    bool lastWasCr_ = false;
    std::string text_;
};

struct HeaderField {
    std::string name;
    std::string value;
};

// Splits a whole header field as the module returns it ("Name: value\r\n\tmore\r\n") into the
// name and the value to hand to smfi_insheader: line breaks inside as LF (the MTA writes its own
// line ends), no final line end, and the space after the colon kept only when keepLeadingSpace
// (an MTA that strips it on the way in adds it again on the way out). Returns nullopt when the
// text is no single well-formed field: no name, a line that is not a continuation, a bare CR.
std::optional<HeaderField> SplitHeaderField(std::string_view field, bool keepLeadingSpace);

// value with a CR LF put before some of its spaces, so that its lines stay within 78 columns
// where the words allow (RFC 5322 2.1.1); the first line already holds firstLineUsed columns
// (the field name, the colon and the space). Unfolding (taking every CR LF out) gives value
// back. Spaces inside a quoted-string or a comment are left alone, as some readers unfold those
// carelessly.
std::string FoldFieldValue(std::string_view value, size_t firstLineUsed);

}  // namespace cvdk
