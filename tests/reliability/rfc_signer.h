// rfc_signer.h -- a DKIM signer written here from RFC 6376 alone, for signature fields that no
// honest signer writes (a tag twice, an unknown tag before b=, a selector no query can carry).
// It shares no code with the module: its canonical forms follow the RFC's text (3.4, 3.7), and
// libopendkim checks its honest output in the attack table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk::reliability::rfc {

inline bool IsWsp(char c) {
    return c == ' ' || c == '\t';
}

inline char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The header fields of a message (RFC 5322 2.2): lines end at CR LF, a line that begins with WSP
// continues the field above, the first empty line ends the header.
inline std::vector<std::string> HeaderFields(std::string_view message) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < message.size() && message.compare(at, 2, "\r\n") != 0) {
        size_t end = message.find("\r\n", at);
        end = end == std::string_view::npos ? message.size() : end;
        const std::string line(message.substr(at, end - at));
        if (IsWsp(line.front()) && !fields.empty()) {
            fields.back() += "\r\n" + line;
        } else {
            fields.push_back(line);
        }
        at = end + 2;
    }
    return fields;
}

inline std::string_view Body(std::string_view message) {
    const size_t end = message.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string_view() : message.substr(end + 4);
}

// RFC 6376 3.4.2: name lower-cased, value unfolded, WSP runs made one SP, WSP at the end of the
// value and around the colon deleted.
inline std::string RelaxedHeader(std::string_view field) {
    const size_t colon = field.find(':');
    std::string name(field.substr(0, colon));
    while (!name.empty() && IsWsp(name.back())) {
        name.pop_back();
    }
    for (char& c : name) {
        c = Lower(c);
    }
    std::string value;
    std::string_view rest = field.substr(colon + 1);
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest.compare(i, 2, "\r\n") == 0) {
            ++i;
            continue;
        }
        if (IsWsp(rest[i])) {
            if (value.empty() || value.back() != ' ') {
                value += ' ';
            }
        } else {
            value += rest[i];
        }
    }
    while (!value.empty() && value.front() == ' ') {
        value.erase(0, 1);
    }
    while (!value.empty() && value.back() == ' ') {
        value.pop_back();
    }
    return name + ":" + value;
}

// RFC 6376 3.4.3 and 3.4.4.
inline std::string SimpleBody(std::string_view body) {
    std::string out(body);
    while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) {
        out.resize(out.size() - 2);
    }
    return out + "\r\n";
}

inline std::string RelaxedBody(std::string_view body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (IsWsp(body[i])) {
            size_t end = i;
            while (end < body.size() && IsWsp(body[end])) {
                ++end;
            }
            if (body.compare(end, 2, "\r\n") != 0 && end < body.size()) {
                out += ' ';
            }
            i = end - 1;
        } else {
            out += body[i];
        }
    }
    while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) {
        out.resize(out.size() - 2);
    }
    return out.empty() ? out : out + "\r\n";
}

// RFC 6376 5.4.2 and 3.7: each h= name picks the next instance from the bottom; then the
// signature field with the b= value deleted, no final CR LF. headerNames holds the h= names.
inline std::string HeaderHashInput(const std::vector<std::string>& fields,
                                   const std::vector<std::string>& headerNames,
                                   const std::string& signatureWithoutB, bool relaxed) {
    std::map<std::string, size_t> used;
    std::string input;
    for (const std::string& wanted : headerNames) {
        std::string key;
        for (const char c : wanted) {
            key += Lower(c);
        }
        size_t seen = 0;
        for (size_t i = fields.size(); i-- > 0;) {
            std::string name = fields[i].substr(0, fields[i].find(':'));
            while (!name.empty() && IsWsp(name.back())) {
                name.pop_back();
            }
            for (char& c : name) {
                c = Lower(c);
            }
            if (name == key && seen++ == used[key]) {
                input += (relaxed ? RelaxedHeader(fields[i]) : fields[i]) + "\r\n";
                break;
            }
        }
        ++used[key];
    }
    return input + (relaxed ? RelaxedHeader(signatureWithoutB) : signatureWithoutB);
}

}  // namespace cvdk::reliability::rfc
