// mta_message.cpp -- reads the driver's message files and writes a message as delivered after a
// milter's header changes.
#include "mta_message.h"

#include <algorithm>
#include <fstream>
#include <libmilter/mfdef.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>

namespace cvdk::bench {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

bool StartsFolded(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A milter's value with its LF line breaks (folding) in the CR LF form of the message.
std::string WithCrLf(std::string_view value) {
    std::string text;
    text.reserve(value.size() + 8);
    for (size_t at = 0; at < value.size(); ++at) {
        if (value[at] == '\n' && (at == 0 || value[at - 1] != '\r')) {
            text += '\r';
        }
        text += value[at];
    }
    return text;
}

// Changes the index-th field called name (counted from 1, as the milter counts them); an
// empty value removes it.
void ChangeField(std::vector<HeaderField>& fields, const MilterChange& change) {
    uint32_t seen = 0;
    const uint32_t wanted = std::max<uint32_t>(change.index, 1);
    for (auto field = fields.begin(); field != fields.end(); ++field) {
        if (strcasecmp(field->name.c_str(), change.name.c_str()) != 0 || ++seen != wanted) {
            continue;
        }
        if (change.value.empty()) {
            fields.erase(field);
        } else {
            field->value = change.value;
        }
        return;
    }
}

}  // namespace

MtaMessage ReadMtaMessage(const std::string& path) {
    const std::string data = ReadFile(path);
    const size_t end = data.find(kHeaderEnd);
    if (end == std::string::npos) {
        throw std::runtime_error(path + ": no end of the header block");
    }
    MtaMessage message;
    std::string_view block(data.data(), end);
    while (!block.empty()) {
        const size_t lineEnd = std::min(block.find("\r\n"), block.size());
        const std::string_view line = block.substr(0, lineEnd);
        block.remove_prefix(std::min(lineEnd + 2, block.size()));
        if (StartsFolded(line) && !message.fields.empty()) {
            message.fields.back().value.append("\n").append(line);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            throw std::runtime_error(path + ": not a header field: " + std::string(line));
        }
        message.fields.push_back(
            {std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
    message.body = data.substr(end + kHeaderEnd.size());
    return message;
}

std::string DeliveredText(const MtaMessage& message, const std::vector<MilterChange>& changes,
                          bool leadingSpace) {
    // The milter's values lack the space after the colon unless it asked for values with it.
    const std::string spaceAfterColon = leadingSpace ? "" : " ";
    std::vector<HeaderField> fields = message.fields;
    for (HeaderField& field : fields) {
        field.value = WithCrLf(field.value);
    }
    for (const MilterChange& change : changes) {
        HeaderField added{change.name, spaceAfterColon + WithCrLf(change.value)};
        if (change.code == SMFIR_ADDHEADER) {
            fields.push_back(std::move(added));
        } else if (change.code == SMFIR_INSHEADER) {
            const size_t at = std::min<size_t>(change.index, fields.size());
            fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(at), std::move(added));
        } else if (change.code == SMFIR_CHGHEADER) {
            MilterChange changed = change;
            changed.value = change.value.empty() ? "" : added.value;
            ChangeField(fields, changed);
        }
    }
    std::string text;
    text.reserve(message.body.size() + 4096);
    for (const HeaderField& field : fields) {
        text.append(field.name).append(":").append(field.value).append("\r\n");
    }
    return text.append("\r\n").append(message.body);
}

}  // namespace cvdk::bench
