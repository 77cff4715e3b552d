// canonical_model.h -- the canonical forms and the header digest's byte stream, written out a
// second time from the rules, so the forgery sweep can tell an absorbed change from a forgery
// without asking the code under test.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk::reliability::model {

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
inline char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Relaxed header block: a machine of three states (line start, name, value) that stops at the
// first line beginning with CR; fields come out one per line, joined by CR LF.
inline std::string RelaxedHeaders(std::string_view text) {
    enum { kLineStart, kName, kValue } state = kLineStart;
    bool afterColon = false;
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (state == kLineStart) {
            if (IsBlank(c)) {
                state = kValue;
            } else if (c == '\r') {
                break;
            } else {
                out += "\r\n";
                afterColon = false;
                state = kName;
            }
        } else if (state == kName) {
            ++i;
            if (c == ':') {
                out += ':';
                while (i < text.size() && IsBlank(text[i])) {
                    ++i;
                }
                afterColon = true;
                state = kValue;
            } else if (!IsBlank(c)) {
                out += Lower(c);
            }
        } else if (IsBlank(c)) {
            size_t end = i;
            while (end < text.size() && IsBlank(text[end])) {
                ++end;
            }
            if (!(end < text.size() && text[end] == '\r') && !afterColon) {
                out += ' ';
                afterColon = false;
            }
            i = end;
        } else if (c == '\r') {
            if (i + 1 >= text.size()) {
                break;
            }
            i += 2;
            state = kLineStart;
        } else {
            out += c;
            afterColon = false;
            ++i;
        }
    }
    return out.rfind("\r\n", 0) == 0 ? out.substr(2) : out;
}

inline std::string SimpleHeaders(std::string_view message) {
    const size_t start = message.find_first_not_of("\r\n ");
    if (start == std::string_view::npos) {
        return "";
    }
    const size_t end = message.find("\r\n\r\n", start);
    return std::string(message.substr(start, end == std::string_view::npos ? end : end - start));
}

inline std::string WithoutTrailingLineEnds(std::string text) {
    const size_t last = text.find_last_not_of("\r\n");
    text.resize(last == std::string::npos ? 0 : last + 1);
    return text + "\r\n";
}

inline std::string SimpleBody(std::string_view body) {
    return WithoutTrailingLineEnds(std::string(body));
}

inline std::string RelaxedBody(std::string_view body) {
    std::string out;
    bool pending = false;
    for (const char c : body) {
        if (IsBlank(c)) {
            pending = true;
            continue;
        }
        if (pending && c != '\r' && c != '\n') {
            out += ' ';
        }
        pending = false;
        out += c;
    }
    // Nothing but blanks and line breaks: the empty body, with no CR LF (RFC 6376 3.4.4).
    if (out.find_first_not_of("\r\n") == std::string::npos) {
        return "";
    }
    return WithoutTrailingLineEnds(out);
}

// The From fields of the header block (up to the first CR LF CR LF) as a reader counts them: a
// line that does not begin with a blank and whose name, before its colon and any blanks after
// the name, is "from" in any case. Lines begin at the top and after every LF.
inline size_t FromFieldCount(std::string_view message) {
    const std::string_view block = message.substr(0, message.find("\r\n\r\n"));
    size_t count = 0;
    for (size_t start = 0; start < block.size();) {
        const std::string_view line = block.substr(start, block.find('\n', start) - start);
        std::string name;
        for (const char c : line.substr(0, line.find(':'))) {
            name += Lower(c);
        }
        while (!name.empty() && IsBlank(name.back())) {
            name.pop_back();
        }
        if (line.find(':') != std::string_view::npos && name == "from") {
            ++count;
        }
        start += line.size() + 1;
    }
    return count;
}

struct Field {
    std::string text;
    size_t next;  // offset after the field's last line; npos when it ran to the end
};

// The first field named name (ASCII case ignored, colon right after it) that begins a line.
inline std::optional<Field> GetField(std::string_view block, std::string_view name, bool unfold) {
    std::string pattern;
    for (const char c : name) {
        pattern += Lower(c);
    }
    pattern += ':';
    size_t at = 0;
    for (;; ++at) {
        if (at + pattern.size() > block.size()) {
            return std::nullopt;
        }
        bool same = true;
        for (size_t k = 0; k < pattern.size() && same; ++k) {
            same = Lower(block[at + k]) == pattern[k];
        }
        if (same && (at == 0 || block[at - 1] == '\n')) {
            break;
        }
    }
    Field field;
    size_t lineEnd = block.find("\r\n", at);
    field.text = block.substr(at, lineEnd == std::string_view::npos ? lineEnd : lineEnd - at);
    size_t next = lineEnd == std::string_view::npos ? lineEnd : lineEnd + 2;
    while (next != std::string_view::npos && next < block.size() && IsBlank(block[next])) {
        lineEnd = block.find("\r\n", next);
        const std::string_view line =
            block.substr(next, lineEnd == std::string_view::npos ? lineEnd : lineEnd - next);
        field.text += unfold ? std::string(line) : "\r\n" + std::string(line);
        next = lineEnd == std::string_view::npos ? lineEnd : lineEnd + 2;
    }
    field.next = next;
    return field;
}

// Where the value of tag name starts and how long it is, by the tag list scan of the rules
// (case significant, a name counts only when SP, HT or '=' follows it).
inline std::optional<std::pair<size_t, size_t>> FindTag(std::string_view list,
                                                        std::string_view name) {
    bool inValue = false;
    bool matched = false;
    for (size_t i = 0; i < list.size();) {
        const char c = list[i];
        if (IsBlank(c)) {
            ++i;
        } else if (c == '=') {
            inValue = true;
            ++i;
        } else if (inValue && matched) {
            size_t end = list.find(';', i);
            end = end == std::string_view::npos ? list.size() : end;
            while (end > i && IsBlank(list[end - 1])) {
                --end;
            }
            return std::make_pair(i, end - i);
        } else if (inValue) {
            inValue = c != ';';
            ++i;
        } else {
            const size_t after = i + name.size();
            if (list.substr(i, name.size()) == name && after < list.size() &&
                (IsBlank(list[after]) || list[after] == '=')) {
                matched = true;
            }
            i = std::min(after, list.size());
        }
    }
    return std::nullopt;
}

// The header digest's input: each listed field, k-th of its name from the bottom, with CR LF;
// then the signature field without its b= value.
inline std::string SignedHeaderStream(std::string_view headerList, std::string_view signature,
                                      std::string_view block) {
    std::string stream;
    std::map<std::string, size_t> seen;
    size_t start = 0;
    while (start <= headerList.size()) {
        size_t end = headerList.find(':', start);
        end = end == std::string_view::npos ? headerList.size() : end;
        const std::string_view piece = headerList.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) {
            continue;  // from a leading, trailing or doubled ':'
        }
        std::string name;
        for (const char c : piece) {
            name += Lower(c);
        }
        name = name.substr(0, name.find(' '));
        name = name.substr(0, name.find('\t'));
        const size_t k = ++seen[name];
        std::vector<std::string> fields;
        size_t from = 0;
        while (from != std::string_view::npos && from <= block.size()) {
            const std::optional<Field> field = GetField(block.substr(from), name, false);
            if (!field) {
                break;
            }
            fields.push_back(field->text);
            from = field->next == std::string_view::npos ? field->next : from + field->next;
        }
        if (k <= fields.size()) {
            stream += fields[fields.size() - k] + "\r\n";
        }
    }
    const std::optional<std::pair<size_t, size_t>> b = FindTag(signature, "b");
    if (!b) {
        return stream + std::string(signature) + " b=;";
    }
    return stream + std::string(signature.substr(0, b->first)) +
           std::string(signature.substr(b->first + b->second));
}

}  // namespace cvdk::reliability::model
