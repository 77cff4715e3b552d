// arc_decisions.cpp -- which mail the milter seals, and what a trusted sealer's word counts for.
#include "arc_decisions.h"

#include <algorithm>

#include "assessment.h"
#include "auth_results.h"
#include "dkim/header_block.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

// The pieces of text between the ';' that stand outside comments and quoted strings, with the
// comments taken out.
std::vector<std::string> ResultPieces(std::string_view value) {
    std::vector<std::string> pieces(1);
    int depth = 0;
    bool quoted = false;
    for (size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        if (c == '\\' && (quoted || depth > 0)) {
            ++at;  // the escaped byte is text of the quote or comment
            continue;
        }
        if (quoted) {
            quoted = c != '"';
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth > 0) {
            continue;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
        }
    }
    return pieces;
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// The words name=value of piece, name compared without regard to ASCII case.
std::optional<std::string_view> PropertyOf(const std::vector<std::string_view>& words,
                                           std::string_view name) {
    for (std::string_view word : words) {
        const size_t equals = word.find('=');
        if (equals != std::string_view::npos && EqualsNoCase(word.substr(0, equals), name)) {
            return word.substr(equals + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

bool SealsFor(const MilterConfig& config, const std::optional<std::array<uint8_t, 16>>& client) {
    return config.arcSealKey.has_value() && client.has_value() &&
           IsInNetworks(config.arcSealClients, *client);
}

bool ResultsPassDkimFor(std::string_view aarValue, std::string_view authorDomain) {
    const std::vector<std::string> pieces = ResultPieces(aarValue);
    // The first piece is i=N, the second the authserv-id: results follow.
    for (size_t index = 2; index < pieces.size(); ++index) {
        const std::vector<std::string_view> words = Words(pieces[index]);
        if (words.empty() || !EqualsNoCase(words.front(), "dkim=pass")) {
            continue;
        }
        std::string domain;
        if (const std::optional<std::string_view> d = PropertyOf(words, "header.d")) {
            domain = *d;
        } else if (const std::optional<std::string_view> i = PropertyOf(words, "header.i")) {
            domain = i->substr(i->rfind('@') == std::string_view::npos ? 0 : i->rfind('@') + 1);
        }
        if (!domain.empty() && SignsForAuthor(LowerAscii(domain), authorDomain)) {
            return true;
        }
    }
    return false;
}

std::string TrustedSealerVouch(std::string_view message, const ArcValidation& validation,
                               const std::vector<std::string>& trusted,
                               std::string_view authorDomain) {
    if (validation.status != ArcStatus::kPass || authorDomain.empty() || trusted.empty()) {
        return "";
    }
    const HeaderBlock block = ReadHeaderBlock(message);
    for (const ArcSet& set : validation.fields) {  // oldest first
        const ArcSignatureReading seal =
            ReadArcSignature(FieldValue(message, block.fields[set.seal]), true, true);
        if (!seal.signature) {
            continue;
        }
        const std::string& sealer = seal.signature->domain;
        const bool isTrusted =
            std::any_of(trusted.begin(), trusted.end(),
                        [&](const std::string& t) { return EqualsNoCase(t, sealer); });
        if (!isTrusted) {
            continue;
        }
        return ResultsPassDkimFor(FieldValue(message, block.fields[set.results]), authorDomain)
                   ? LowerAscii(sealer)
                   : "";
    }
    return "";
}

std::string WithoutClaimedResults(std::string_view message, std::string_view authservId) {
    const HeaderBlock block = ReadHeaderBlock(message);
    std::string kept;
    kept.reserve(message.size());
    size_t from = 0;
    for (const FieldSpan& field : block.fields) {
        if (FieldIsNamed(field, "Authentication-Results") &&
            ClaimsAuthservId(FieldValue(message, field), authservId)) {
            kept.append(message.substr(from, field.start - from));
            from = field.end + (message.substr(field.end, 2) == "\r\n" ? 2 : 0);
        }
    }
    kept.append(message.substr(from));
    return kept;
}

}  // namespace cvdk
