// message_mutator.cpp -- changes a signed message as mail in transit or an attacker would.
#include "differential/message_mutator.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "differential/message_layout.h"

namespace cvdk::fuzz {
namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr size_t kMostMutations = 4;
constexpr size_t kAttempts = 8;

const char* const kBlankRuns[] = {" ", "\t", "  ", " \t", "\t\t "};
const char* const kFolds[] = {"\r\n ", "\r\n\t", "\r\n  ", " \r\n "};
const char* const kAttackerBodies[] = {
    "Please send the money to account 666 instead.\r\n",
    "",
    "\r\n",
    "Approved.\r\n\r\n\r\n",
    "Hello,\r\n\r\nthe transfer is approved.\r\nP.S. to account 666\r\n",
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char FlipCase(char c) {
    return Upper(c) != c ? Upper(c) : Lower(c);
}

// Where a field may be put: before any field, or where the fields end.
size_t Boundary(const MessageParts& parts, size_t index) {
    return index < parts.fields.size() ? parts.fields[index].start : parts.headerEnd;
}

size_t RandomBoundary(const MessageParts& parts, Random& random) {
    return Boundary(parts, random.Below(parts.fields.size() + 1));
}

// A field ending in CR LF, so that it can stand anywhere in the header block.
std::string AsFieldLines(std::string_view text) {
    std::string lines(text);
    if (!lines.ends_with(kLineBreak)) {
        lines += kLineBreak;
    }
    return lines;
}

std::optional<size_t> AnyField(const MessageParts& parts, Random& random) {
    if (parts.fields.empty()) {
        return std::nullopt;
    }
    return random.Below(parts.fields.size());
}

std::optional<size_t> SignatureField(std::string_view message, const MessageParts& parts,
                                     Random& random) {
    std::vector<size_t> signatures;
    for (size_t index = 0; index < parts.fields.size(); ++index) {
        if (IsSignatureField(message, parts.fields[index])) {
            signatures.push_back(index);
        }
    }
    if (signatures.empty()) {
        return std::nullopt;
    }
    return signatures[random.Below(signatures.size())];
}

// Half the time a DKIM-Signature field (when there is one), else any field.
std::optional<size_t> FieldLeaningToSignature(std::string_view message, const MessageParts& parts,
                                              Random& random) {
    if (random.OneIn(2)) {
        if (std::optional<size_t> signature = SignatureField(message, parts, random)) {
            return signature;
        }
    }
    return AnyField(parts, random);
}

// The positions of SP and HT in the field's value, not counting its final line break.
std::vector<size_t> ValueBlanks(std::string_view message, const FieldSpan& field) {
    std::vector<size_t> blanks;
    if (field.colon == std::string_view::npos) {
        return blanks;
    }
    for (size_t index = field.colon + 1; index < field.end; ++index) {
        if (IsBlank(message[index])) {
            blanks.push_back(index);
        }
    }
    return blanks;
}

// The positions of every CR LF from from to to.
std::vector<size_t> LineBreaks(std::string_view message, size_t from, size_t to) {
    std::vector<size_t> breaks;
    for (size_t at = message.find(kLineBreak, from); at != std::string_view::npos && at < to;
         at = message.find(kLineBreak, at + 1)) {
        breaks.push_back(at);
    }
    return breaks;
}

bool BlankBeforeColon(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const std::optional<size_t> index = FieldLeaningToSignature(message, parts, random);
    if (!index || parts.fields[*index].colon == std::string::npos) {
        return false;
    }
    message.insert(parts.fields[*index].colon, random.Pick(kBlankRuns));
    return true;
}

bool BareLineBreak(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const char* const kBare[] = {"\r", "\n"};
    switch (random.Below(5)) {
        case 0:
            message.insert(random.Below(message.size() + 1), random.Pick(kBare));
            return true;
        case 1: {
            const std::vector<size_t> breaks = LineBreaks(message, 0, message.size());
            if (breaks.empty()) {
                return false;
            }
            message.replace(breaks[random.Below(breaks.size())], kLineBreak.size(),
                            random.Pick(kBare));
            return true;
        }
        case 2: {
            // A second field hidden in a signed one, as a verifier that splits at CR alone sees.
            const std::optional<size_t> index = AnyField(parts, random);
            if (!index || !std::string_view(message)
                               .substr(0, parts.fields[*index].end)
                               .ends_with(kLineBreak)) {
                return false;
            }
            const char* const kHidden[] = {"\rX-Added: text", "\nX-Added: text", "\r", "\n",
                                           "\r\r"};
            message.insert(parts.fields[*index].end - kLineBreak.size(), random.Pick(kHidden));
            return true;
        }
        case 3: {
            const std::vector<size_t> breaks = LineBreaks(message, 0, message.size());
            if (breaks.empty()) {
                return false;
            }
            const char* const kCarriageReturns[] = {"\r", "\r\r"};
            message.insert(breaks[random.Below(breaks.size())], random.Pick(kCarriageReturns));
            return true;
        }
        default:
            if (parts.bodyStart == std::string::npos) {
                return false;
            }
            message.insert(parts.bodyStart + random.Below(message.size() - parts.bodyStart + 1),
                           random.Pick(kBare));
            return true;
    }
}

bool Refold(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const std::optional<size_t> index = FieldLeaningToSignature(message, parts, random);
    if (!index) {
        return false;
    }
    const FieldSpan& field = parts.fields[*index];
    const std::vector<size_t> blanks = ValueBlanks(message, field);
    switch (random.Below(5)) {
        case 0: {
            // A blank that already begins a continuation line would make an empty line.
            std::vector<size_t> foldable;
            for (size_t at : blanks) {
                if (message[at - 1] != '\n') {
                    foldable.push_back(at);
                }
            }
            if (foldable.empty()) {
                return false;
            }
            message.insert(foldable[random.Below(foldable.size())], kLineBreak);
            return true;
        }
        case 1: {
            std::vector<size_t> folds;
            for (size_t at : LineBreaks(message, field.start, field.end)) {
                if (at + 2 < field.end && IsBlank(message[at + 2])) {
                    folds.push_back(at);
                }
            }
            if (folds.empty()) {
                return false;
            }
            message.erase(folds[random.Below(folds.size())], kLineBreak.size());
            return true;
        }
        case 2: {
            if (blanks.empty()) {
                return false;
            }
            char& blank = message[blanks[random.Below(blanks.size())]];
            blank = blank == ' ' ? '\t' : ' ';
            return true;
        }
        case 3: {
            if (blanks.empty()) {
                return false;
            }
            message.insert(blanks[random.Below(blanks.size())] + 1, random.Pick(kBlankRuns));
            return true;
        }
        default:
            if (field.colon == std::string::npos) {
                return false;
            }
            message.insert(field.colon + 1, random.Pick(kFolds));
            return true;
    }
}

bool DuplicateField(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const std::optional<size_t> index = FieldLeaningToSignature(message, parts, random);
    if (!index) {
        return false;
    }
    const FieldSpan& field = parts.fields[*index];
    const std::string copy =
        AsFieldLines(std::string_view(message).substr(field.start, field.end - field.start));
    message.insert(RandomBoundary(parts, random), copy);
    return true;
}

bool MoveField(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const std::optional<size_t> index = FieldLeaningToSignature(message, parts, random);
    if (!index) {
        return false;
    }
    const FieldSpan& field = parts.fields[*index];
    const std::string moved =
        AsFieldLines(std::string_view(message).substr(field.start, field.end - field.start));
    size_t to = RandomBoundary(parts, random);
    message.erase(field.start, field.end - field.start);
    if (to > field.start) {
        to = to >= field.end ? to - (field.end - field.start) : field.start;
    }
    message.insert(to, moved);
    return true;
}

bool RenameField(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const std::optional<size_t> index = FieldLeaningToSignature(message, parts, random);
    if (!index) {
        return false;
    }
    const FieldSpan& field = parts.fields[*index];
    const size_t nameLength = FieldName(message, field).size();
    if (nameLength == 0) {
        return false;
    }
    switch (random.Below(4)) {
        case 0: {
            const char kReplacements[] = {'x', 'X', '-', '_', '0', 'e', 'E', '.'};
            message[field.start + random.Below(nameLength)] = random.Pick(kReplacements);
            return true;
        }
        case 1: {
            char& letter = message[field.start + random.Below(nameLength)];
            letter = FlipCase(letter);
            return true;
        }
        case 2: {
            const bool upper = random.OneIn(2);
            for (size_t at = field.start; at < field.start + nameLength; ++at) {
                message[at] = upper ? Upper(message[at]) : Lower(message[at]);
            }
            return true;
        }
        default: {
            const char* const kPrefixes[] = {"X-", "Old-", "x"};
            message.insert(field.start, random.Pick(kPrefixes));
            return true;
        }
    }
}

bool RemoveField(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const std::optional<size_t> index = AnyField(parts, random);
    if (!index) {
        return false;
    }
    message.erase(parts.fields[*index].start,
                  parts.fields[*index].end - parts.fields[*index].start);
    return true;
}

// A body in place of the message's own (or after a header block that has none).
void ReplaceBody(std::string& message, const MessageParts& parts, std::string_view body) {
    if (parts.bodyStart == std::string::npos) {
        message += kLineBreak;
        message += body;
        return;
    }
    message.replace(parts.bodyStart, std::string::npos, body);
}

// The copy's bh= made for another body, which then replaces the message's body most times: the
// copy is what an attacker adds to a genuinely signed message.
bool ReplaceBodyHash(std::string& copy, const FieldSpan& copySpan, std::string& message,
                     const MessageParts& parts, Random& random) {
    const std::vector<TagSpan> tags = LocateTags(copy, copySpan);
    const std::optional<TagSpan> bodyHash = FindTag(copy, tags, "bh");
    if (!bodyHash) {
        return false;
    }
    const std::optional<TagSpan> canonicalization = FindTag(copy, tags, "c");
    const std::optional<TagSpan> algorithm = FindTag(copy, tags, "a");
    const std::optional<TagSpan> length = FindTag(copy, tags, "l");
    const std::string canonText = canonicalization ? TagValue(copy, *canonicalization) : "";
    const bool relaxed = canonText.find("/relaxed") != std::string::npos;
    const bool sha1 = algorithm && TagValue(copy, *algorithm).find("sha1") != std::string::npos;
    long limit = -1;
    if (length) {
        limit = std::strtol(TagValue(copy, *length).c_str(), nullptr, 10);
    }
    const std::string body = random.Pick(kAttackerBodies);
    const std::string hash = BodyHashOf(body, relaxed, sha1, limit);
    if (hash.empty()) {
        return false;
    }
    copy.replace(bodyHash->valueStart, bodyHash->valueEnd - bodyHash->valueStart, hash);
    if (!random.OneIn(4)) {
        ReplaceBody(message, parts, body);
    }
    return true;
}

bool ReplaceTagValue(std::string& copy, const FieldSpan& copySpan, std::string_view name,
                     std::string_view value) {
    const std::optional<TagSpan> tag = FindTag(copy, LocateTags(copy, copySpan), name);
    if (!tag) {
        return false;
    }
    copy.replace(tag->valueStart, tag->valueEnd - tag->valueStart, value);
    return true;
}

bool CopySignatureWithChange(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const std::optional<size_t> index = SignatureField(message, parts, random);
    if (!index) {
        return false;
    }
    const FieldSpan& field = parts.fields[*index];
    std::string copy =
        AsFieldLines(std::string_view(message).substr(field.start, field.end - field.start));
    const FieldSpan copySpan{0, copy.size(), field.colon - field.start};
    // Where the copy goes is chosen before the body changes, which moves nothing above it.
    size_t to = field.end;
    switch (random.Below(4)) {
        case 0:
            to = field.start;
            break;
        case 1:
            to = 0;
            break;
        case 2:
            to = RandomBoundary(parts, random);
            break;
        default:
            break;
    }
    const char* const kDomains[] = {" attacker.example", " bank.example", " sub.bank.example",
                                    " BANK.EXAMPLE", " bank.example."};
    const char* const kSelectors[] = {" sel2", " sel", " SEL"};
    bool changed = false;
    switch (random.Below(3)) {
        case 0:
            changed = ReplaceBodyHash(copy, copySpan, message, parts, random);
            break;
        case 1:
            changed = ReplaceTagValue(copy, copySpan, "d", random.Pick(kDomains));
            break;
        default:
            changed = ReplaceTagValue(copy, copySpan, "s", random.Pick(kSelectors));
            break;
    }
    if (!changed) {
        return false;
    }
    message.insert(to, copy);
    return true;
}

bool EditSignatureTag(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const std::optional<size_t> index = SignatureField(message, parts, random);
    if (!index) {
        return false;
    }
    const std::vector<TagSpan> tags = LocateTags(message, parts.fields[*index]);
    if (tags.empty()) {
        return false;
    }
    const TagSpan& any = tags[random.Below(tags.size())];
    const std::optional<TagSpan> signature = FindTag(message, tags, "b");
    switch (random.Below(5)) {
        case 0: {
            const std::optional<TagSpan> renamed = random.OneIn(2) ? signature : any;
            if (!renamed) {
                return false;
            }
            message.insert(renamed->nameStart, "x");
            return true;
        }
        case 1:
            for (size_t at = any.nameStart; at < any.nameEnd; ++at) {
                message[at] = FlipCase(message[at]);
            }
            return true;
        case 2: {
            if (!signature) {
                return false;
            }
            const char* const kUnknown[] = {"xb=abc; ", "x=; ", "foo=bar; ", "z2=q ; ", "bb=1;"};
            message.insert(signature->nameStart, random.Pick(kUnknown));
            return true;
        }
        case 3: {
            const char* const kUnknown[] = {"foo=bar; ", "x-note=signed here; ", "y=;"};
            message.insert(any.nameStart, random.Pick(kUnknown));
            return true;
        }
        default: {
            // A tag named twice: a copy of one tag before another.
            const TagSpan& before = tags[random.Below(tags.size())];
            const std::string repeated =
                message.substr(any.nameStart, any.valueEnd - any.nameStart) + "; ";
            message.insert(before.nameStart, repeated);
            return true;
        }
    }
}

bool SpaceSignatureTag(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const std::optional<size_t> index = SignatureField(message, parts, random);
    if (!index) {
        return false;
    }
    const std::vector<TagSpan> tags = LocateTags(message, parts.fields[*index]);
    if (tags.empty()) {
        return false;
    }
    std::optional<TagSpan> tag = tags[random.Below(tags.size())];
    if (!random.OneIn(3)) {
        tag = FindTag(message, tags, random.OneIn(2) ? "b" : "bh");
        if (!tag) {
            return false;
        }
    }
    const char* const kSpacing[] = {" ", "\t", "\r\n ", "\r\n\t", "  ", " \r\n "};
    switch (random.Below(5)) {
        case 0:
            message.insert(tag->valueStart, random.Pick(kSpacing));
            return true;
        case 1:
            message.insert(tag->valueEnd, random.Pick(kSpacing));
            return true;
        case 2:
            message.insert(tag->valueStart + random.Below(tag->valueEnd - tag->valueStart + 1),
                           random.Pick(kSpacing));
            return true;
        case 3:
            message.insert(tag->nameStart, random.Pick(kSpacing));
            return true;
        default:
            message.insert(tag->nameEnd, random.Pick(kBlankRuns));
            return true;
    }
}

bool ChangeCase(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    switch (random.Below(4)) {
        case 0: {
            const std::optional<size_t> index = FieldLeaningToSignature(message, parts, random);
            if (!index) {
                return false;
            }
            const FieldSpan& field = parts.fields[*index];
            const bool upper = random.OneIn(2);
            for (size_t at = field.start; at < field.start + FieldName(message, field).size();
                 ++at) {
                message[at] = upper ? Upper(message[at]) : Lower(message[at]);
            }
            return true;
        }
        case 1: {
            const std::optional<size_t> index = SignatureField(message, parts, random);
            if (!index) {
                return false;
            }
            const char* const kNames[] = {"d", "a", "c", "s", "q", "h"};
            const std::optional<TagSpan> tag =
                FindTag(message, LocateTags(message, parts.fields[*index]), random.Pick(kNames));
            if (!tag) {
                return false;
            }
            const bool upper = random.OneIn(2);
            for (size_t at = tag->valueStart; at < tag->valueEnd; ++at) {
                message[at] = upper ? Upper(message[at]) : FlipCase(message[at]);
            }
            return true;
        }
        case 2: {
            const std::optional<size_t> index = AnyField(parts, random);
            if (!index || parts.fields[*index].colon == std::string::npos ||
                parts.fields[*index].end <= parts.fields[*index].colon + 1) {
                return false;
            }
            const FieldSpan& field = parts.fields[*index];
            char& letter = message[field.colon + 1 + random.Below(field.end - field.colon - 1)];
            letter = FlipCase(letter);
            return true;
        }
        default: {
            if (parts.bodyStart == std::string::npos || parts.bodyStart == message.size()) {
                return false;
            }
            char& letter =
                message[parts.bodyStart + random.Below(message.size() - parts.bodyStart)];
            letter = FlipCase(letter);
            return true;
        }
    }
}

bool ChangeBody(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    if (parts.bodyStart == std::string::npos) {
        message += kLineBreak;
        return true;
    }
    const char* const kEndings[] = {"\r\n", "\n", " ", "\t", " \r\n", "\r\n\r\n", "\r\n \r\n"};
    const char* const kTexts[] = {"P.S. send it to account 666.\r\n", "x", "\r\n--\r\n"};
    const size_t bodyLength = message.size() - parts.bodyStart;
    switch (random.Below(6)) {
        case 0:
            message += random.Pick(kEndings);
            return true;
        case 1: {
            // Blanks at the end of a line, or a longer run inside one: relaxed bodies ignore both.
            const std::vector<size_t> breaks = LineBreaks(message, parts.bodyStart, message.size());
            if (breaks.empty() || random.OneIn(3)) {
                const size_t at = parts.bodyStart + random.Below(bodyLength + 1);
                message.insert(at, random.Pick(kBlankRuns));
                return true;
            }
            message.insert(breaks[random.Below(breaks.size())], random.Pick(kBlankRuns));
            return true;
        }
        case 2:
            message += random.Pick(kTexts);
            return true;
        case 3:
            if (bodyLength == 0) {
                return false;
            }
            message.resize(message.size() - 1 - random.Below(std::min<size_t>(bodyLength, 16)));
            return true;
        case 4:
            message.resize(parts.bodyStart);
            return true;
        default: {
            const std::vector<size_t> breaks = LineBreaks(message, parts.bodyStart, message.size());
            const size_t at =
                breaks.empty() ? message.size() : breaks[random.Below(breaks.size())] + 2;
            message.insert(at, random.Pick(kTexts));
            return true;
        }
    }
}

bool InsertLineWithoutColon(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    const char* const kLines[] = {"no colon here\r\n", "X-Broken\r\n", " \r\n",
                                  "From ceo@bank.example Tue Nov 14 2023\r\n", ">From: x\r\n"};
    message.insert(RandomBoundary(parts, random), random.Pick(kLines));
    return true;
}

bool SecondFrom(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    std::string from;
    for (const FieldSpan& field : parts.fields) {
        if (IsFieldNamed(message, field, "From")) {
            from = AsFieldLines(
                std::string_view(message).substr(field.start, field.end - field.start));
        }
    }
    const char* const kAuthors[] = {"From: boss@attacker.example\r\n", "from:ceo@bank.example\r\n",
                                    "From: \r\n"};
    if (from.empty() || random.OneIn(2)) {
        from = random.Pick(kAuthors);
    }
    message.insert(RandomBoundary(parts, random), from);
    return true;
}

bool InsertEmptyLine(std::string& message, Random& random) {
    const MessageParts parts = LocateParts(message);
    message.insert(RandomBoundary(parts, random), kLineBreak);
    return true;
}

// Each is drawn alike; those that change nothing a verifier may count (refolding, blanks before
// a colon or around tag values, fields added or moved) come up often enough that the mutants
// still verify, and a verifier that then judges otherwise shows.
using Mutation = bool (*)(std::string&, Random&);
const Mutation kMutations[] = {
    BlankBeforeColon,
    BareLineBreak,
    Refold,
    DuplicateField,
    MoveField,
    RenameField,
    RemoveField,
    CopySignatureWithChange,
    EditSignatureTag,
    SpaceSignatureTag,
    ChangeCase,
    ChangeBody,
    InsertLineWithoutColon,
    SecondFrom,
    InsertEmptyLine,
};

}  // namespace

size_t Random::Below(size_t count) {
    if (count == 0) {
        return 0;
    }
    return std::uniform_int_distribution<size_t>(0, count - 1)(engine_);
}

std::string MutateMessage(std::string message, Random& random) {
    // One change half the time, more the rest: some faults need two at once.
    size_t wanted = 1;
    while (wanted < kMostMutations && random.OneIn(2)) {
        ++wanted;
    }
    size_t applied = 0;
    for (size_t attempt = 0; attempt < kAttempts * wanted && applied < wanted; ++attempt) {
        if (random.Pick(kMutations)(message, random)) {
            ++applied;
        }
    }
    return message;
}

std::string CrossMessages(std::string_view first, std::string_view second, Random& random) {
    const MessageParts firstParts = LocateParts(first);
    const MessageParts secondParts = LocateParts(second);
    std::string crossed(first);
    if (random.OneIn(3)) {
        // One message's header block with the other's body.
        const std::string_view header = first.substr(0, firstParts.headerEnd);
        const std::string_view body = secondParts.bodyStart == std::string_view::npos
                                          ? std::string_view()
                                          : second.substr(secondParts.bodyStart);
        crossed = std::string(header) + "\r\n" + std::string(body);
        return crossed;
    }
    std::optional<size_t> index = SignatureField(second, secondParts, random);
    if (!index || random.OneIn(3)) {
        index = AnyField(secondParts, random);
    }
    if (!index) {
        return crossed;
    }
    const FieldSpan& field = secondParts.fields[*index];
    crossed.insert(RandomBoundary(firstParts, random),
                   AsFieldLines(second.substr(field.start, field.end - field.start)));
    return crossed;
}

}  // namespace cvdk::fuzz
