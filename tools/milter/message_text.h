// message_text.h -- the message rebuilt from milter callbacks, and header fields split for them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "message_budget.h"

namespace cvdk {

// Collects a message as a milter receives it into the one CR LF text the module reads: each
// header field as name, ":" and the value exactly as given (its leading space included when the
// MTA keeps it), folded lines and body lines ending in CR LF, an empty line between. Bare LF
// becomes CR LF; everything else is kept byte for byte. Past the size limit the text is dropped
// and only the count goes on, so a huge message costs no memory. With a budget, the text's size
// (rounded up to a step of 64 KiB) is taken from it as the text grows, and given back when the
// text goes; when the budget has no more room the text goes too, and IsOverBudget says so.
class MessageText {
public:
    explicit MessageText(size_t sizeLimit) : sizeLimit_(sizeLimit) {}
    // Held within budget, whose total stays within budgetLimit.
    MessageText(size_t sizeLimit, MessageBudget& budget, size_t budgetLimit)
        : sizeLimit_(sizeLimit), budget_(&budget), budgetLimit_(budgetLimit) {}
    ~MessageText() { Drop(); }
    MessageText(const MessageText&) = delete;
    MessageText& operator=(const MessageText&) = delete;

    void AddHeader(std::string_view name, std::string_view value);
    void EndHeaders();
    void AddBody(std::string_view chunk);

    // True once the message has grown past the size limit; text() is then empty.
    bool IsOverLimit() const { return receivedSize_ > sizeLimit_; }
    // True once the budget had no room for the text; text() is then empty.
    bool IsOverBudget() const { return overBudget_; }
    // The bytes this text holds of its budget: its size rounded up to the step, 0 without one.
    size_t heldOfBudget() const { return held_; }
    // Bytes received so far, counted as rebuilt (with CR LF line ends).
    size_t receivedSize() const { return receivedSize_; }
    const std::string& text() const { return text_; }

private:
    void Append(std::string_view part);
    // Counts run, and keeps it unless the message is over the limit (when the text goes).
    void Take(std::string_view run);
    // Makes room for size bytes of text, taken from the budget; false when it has none.
    bool MakeRoom(size_t size);
    // Lets the text go, and gives its room back to the budget.
    void Drop();

    size_t sizeLimit_;
    MessageBudget* budget_ = nullptr;
    size_t budgetLimit_ = 0;
    size_t held_ = 0;
    bool overBudget_ = false;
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
