// reg_file.cpp -- reads a registry export (.reg) file into its keys and their values' raw bytes.
#include "platform/registry/reg_file.h"

#include <charconv>
#include <fstream>
#include <iterator>

namespace cvdk {
namespace {

constexpr std::string_view kVersion5Header = "Windows Registry Editor Version 5.00";
constexpr std::string_view kVersion4Header = "REGEDIT4";
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

void AppendUtf8(std::string& text, uint32_t codePoint) {
    if (codePoint < 0x80) {
        text.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        text.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        text.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// regedit's version 5 exports are UTF-16LE behind a byte-order mark; hand-written files are
// usually ASCII or UTF-8. Either way the parser sees UTF-8.
std::string DecodeToUtf8(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return std::string(bytes.substr(3));
    }
    if (!bytes.starts_with("\xFF\xFE")) {
        return std::string(bytes);
    }
    std::string text;
    for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
        uint32_t unit = static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
        bool isHigh = unit >= 0xD800 && unit < 0xDC00;
        if (isHigh && at + 3 < bytes.size()) {
            uint32_t low = static_cast<uint8_t>(bytes[at + 2]) | static_cast<uint8_t>(bytes[at + 3])
                                                                     << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        AppendUtf8(text, unit);
    }
    return text;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Physical lines joined where a line ends in a backslash (regedit wraps long hex data so).
std::vector<std::string> LogicalLines(std::string_view text) {
    std::vector<std::string> lines;
    bool continues = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = TrimBlanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (continues) {
            lines.back().append(line);
        } else {
            lines.emplace_back(line);
        }
        continues = lines.back().ends_with('\\');
        if (continues) {
            lines.back().pop_back();
        }
    }
    return lines;
}

std::string KeyPath(std::string_view name) {
    std::string path = FoldRegistryName(name);
    while (path.ends_with('\\')) {
        path.pop_back();
    }
    if (path == "hklm" || path.starts_with("hklm\\")) {
        path.replace(0, 4, "hkey_local_machine");
    }
    return path;
}

// Reads a quoted string at the front of text (escapes \\ and \"), leaving text after the quote.
std::optional<std::string> TakeQuoted(std::string_view& text) {
    if (!text.starts_with('"')) {
        return std::nullopt;
    }
    std::string value;
    for (size_t at = 1; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            text.remove_prefix(at + 1);
            return value;
        }
        if (c == '\\' && at + 1 < text.size() && (text[at + 1] == '\\' || text[at + 1] == '"')) {
            c = text[++at];
        }
        value.push_back(c);
    }
    return std::nullopt;
}

std::optional<uint32_t> ParseHexNumber(std::string_view digits, size_t maxDigits) {
    uint32_t number = 0;
    digits = TrimBlanks(digits);
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, number, 16);
    if (digits.empty() || digits.size() > maxDigits || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view list) {
    std::vector<uint8_t> bytes;
    if (TrimBlanks(list).empty()) {
        return bytes;
    }
    while (true) {
        size_t comma = list.find(',');
        std::optional<uint32_t> byte = ParseHexNumber(list.substr(0, comma), 2);
        if (!byte) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(*byte));
        if (comma == std::string_view::npos) {
            return bytes;
        }
        list.remove_prefix(comma + 1);
    }
}

std::optional<RegistryValue> ParseData(std::string_view data) {
    if (data.starts_with('"')) {
        std::optional<std::string> text = TakeQuoted(data);
        if (!text || !TrimBlanks(data).empty()) {
            return std::nullopt;
        }
        RegistryValue value{kRegSz, std::vector<uint8_t>(text->begin(), text->end())};
        value.data.push_back(0);
        return value;
    }
    std::string folded = FoldRegistryName(data.substr(0, data.find(':') + 1));
    std::string_view rest = data.substr(folded.size());
    if (folded == "dword:") {
        std::optional<uint32_t> number = ParseHexNumber(rest, 8);
        if (!number) {
            return std::nullopt;
        }
        return RegistryValue{
            kRegDword,
            {static_cast<uint8_t>(*number), static_cast<uint8_t>(*number >> 8),
             static_cast<uint8_t>(*number >> 16), static_cast<uint8_t>(*number >> 24)}};
    }
    uint32_t type = kRegBinary;
    if (folded.starts_with("hex(") && folded.ends_with("):")) {
        std::optional<uint32_t> number = ParseHexNumber(folded.substr(4, folded.size() - 6), 8);
        if (!number) {
            return std::nullopt;
        }
        type = *number;
    } else if (folded != "hex:") {
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(rest);
    if (!bytes) {
        return std::nullopt;
    }
    return RegistryValue{type, std::move(*bytes)};
}

// One "name"=data or @=data line of the current key.
void ReadValueLine(std::string_view line, RegistryValues& values) {
    std::string name;
    if (line.starts_with('@')) {
        line.remove_prefix(1);
    } else if (std::optional<std::string> quoted = TakeQuoted(line)) {
        name = FoldRegistryName(*quoted);
    } else {
        return;
    }
    line = TrimBlanks(line);
    if (!line.starts_with('=')) {
        return;
    }
    line = TrimBlanks(line.substr(1));
    if (line == "-") {
        values.erase(name);
        return;
    }
    if (std::optional<RegistryValue> value = ParseData(line)) {
        values[name] = std::move(*value);
    }
}

void DeleteKey(RegistryTree& tree, const std::string& path) {
    for (auto key = tree.begin(); key != tree.end();) {
        bool below = key->first == path || key->first.starts_with(path + "\\");
        key = below ? tree.erase(key) : std::next(key);
    }
}

}  // namespace

std::string FoldRegistryName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

std::optional<RegistryTree> ParseRegFile(std::string_view fileBytes) {
    std::vector<std::string> lines = LogicalLines(DecodeToUtf8(fileBytes));
    size_t first = 0;
    while (first < lines.size() && lines[first].empty()) {
        ++first;
    }
    if (first == lines.size() ||
        (lines[first] != kVersion5Header && lines[first] != kVersion4Header)) {
        return std::nullopt;
    }
    RegistryTree tree;
    RegistryValues* current = nullptr;
    for (size_t i = first + 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.starts_with("[-") && line.ends_with(']')) {
            DeleteKey(tree, KeyPath(line.substr(2, line.size() - 3)));
            current = nullptr;
        } else if (line.starts_with('[') && line.ends_with(']')) {
            current = &tree[KeyPath(line.substr(1, line.size() - 2))];
        } else if (current && (line.starts_with('"') || line.starts_with('@'))) {
            ReadValueLine(line, *current);
        }
    }
    return tree;
}

std::optional<RegistryTree> ReadRegFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return std::nullopt;
    }
    return ParseRegFile(bytes);
}

}  // namespace cvdk
