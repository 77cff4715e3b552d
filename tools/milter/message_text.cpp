// message_text.cpp -- rebuilds the CR LF message from milter callbacks; splits header fields.
#include "message_text.h"

#include "dkim/header_block.h"
#include "text/ascii.h"

namespace cvdk {

void MessageText::Append(std::string_view part) {
    if (part.empty()) {
        return;
    }
    if (!HasBareLineFeed(part, lastWasCr_)) {
        Take(part);
    } else {
        // Each run up to a LF that no CR precedes goes in as it stands, then a CR; the LF
        // starts the next run.
        size_t start = 0;
        for (size_t lineFeed = part.find('\n'); lineFeed != std::string_view::npos;
             lineFeed = part.find('\n', lineFeed + 1)) {
            const bool crBefore = lineFeed > 0 ? part[lineFeed - 1] == '\r' : lastWasCr_;
            if (!crBefore) {
                Take(part.substr(start, lineFeed - start));
                Take("\r");
                start = lineFeed;
            }
        }
        Take(part.substr(start));
    }
    lastWasCr_ = part.back() == '\r';
}

void MessageText::Take(std::string_view run) {
    receivedSize_ += run.size();
    if (IsOverLimit() || overBudget_) {
        Drop();
        return;
    }
    if (!MakeRoom(text_.size() + run.size())) {
        overBudget_ = true;
        Drop();
        return;
    }
    text_.append(run);
}

bool MessageText::MakeRoom(size_t size) {
    // Counted in steps, so that a large message asks the budget once in so many chunks, not
    // for each; what counts is the text, the memory the message really fills. (Its string may
    // have reserved more address space as it doubled, but never touches it beyond the text.)
    constexpr size_t kStep = 64 * 1024;
    if (budget_ == nullptr || size <= held_) {
        return true;
    }
    const size_t room = (size / kStep + 1) * kStep;
    if (!budget_->TryTake(room - held_, budgetLimit_)) {
        return false;
    }
    held_ = room;
    return true;
}

void MessageText::Drop() {
    std::string().swap(text_);
    if (budget_ != nullptr) {
        budget_->Give(held_);
    }
    held_ = 0;
}

void MessageText::AddHeader(std::string_view name, std::string_view value) {
    Append(name);
    Append(":");
    Append(value);
    Append("\r\n");
}

void MessageText::EndHeaders() {
    Append("\r\n");
}

void MessageText::AddBody(std::string_view chunk) {
    Append(chunk);
}

std::optional<HeaderField> SplitHeaderField(std::string_view field, bool keepLeadingSpace) {
    // Read as the engine reads a header block, so that what goes to the MTA is one field in
    // every reader's eyes: the text and the CR LF that ends it, then the end of the block.
    std::string text(field);
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) {
        text += "\r\n";
    }
    text += "\r\n";
    const HeaderBlock block = ReadHeaderBlock(text);
    if (block.fields.size() != 1 || HeaderBlockDoubt(block) || *block.bodyStart != text.size()) {
        return std::nullopt;
    }
    HeaderField split;
    split.name = block.fields.front().name;
    std::string_view value = FieldValue(text, block.fields.front());
    if (!keepLeadingSpace && !value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    // The MTA writes its own line ends: a fold goes to it as a LF before the continuation.
    for (size_t at = 0; at < value.size(); ++at) {
        if (value.compare(at, 2, "\r\n") == 0) {
            ++at;
            split.value.push_back('\n');
        } else {
            split.value.push_back(value[at]);
        }
    }
    return split;
}

std::string FoldFieldValue(std::string_view value, size_t firstLineUsed) {
    constexpr size_t kLineWidth = 78;
    std::string folded;
    size_t lineLength = firstLineUsed;
    size_t wordStart = 0;
    bool quoted = false;
    int depth = 0;
    for (size_t at = 0; at <= value.size(); ++at) {
        const char c = at < value.size() ? value[at] : ' ';
        if (at < value.size() && c == '\\' && (quoted || depth > 0)) {
            ++at;  // a quoted-pair: the next byte is text
            continue;
        }
        if (c == '"' && depth == 0) {
            quoted = !quoted;
        } else if (!quoted && c == '(') {
            ++depth;
        } else if (!quoted && c == ')' && depth > 0) {
            --depth;
        }
        const bool wordEnds = at == value.size() || (c == ' ' && !quoted && depth == 0);
        if (!wordEnds || at == wordStart) {
            continue;
        }
        // The word with the space before it, unless it opens the value.
        const std::string_view word = value.substr(wordStart, at - wordStart);
        if (!folded.empty() && lineLength + word.size() > kLineWidth && word.front() == ' ') {
            folded += "\r\n";
            lineLength = 0;
        }
        folded += word;
        lineLength += word.size();
        wordStart = at;
    }
    if (wordStart < value.size()) {
        folded += value.substr(wordStart);  // a quoted-pair cut off by the end of the value
    }
    return folded;
}

}  // namespace cvdk
