// header_hash.cpp -- the h= fields and the signature field, as the header digest takes them.
#include "dkim/header_hash.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "dkim/canonicalize.h"
#include "dkim/signature_rules.h"
#include "dkim/tag_list.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

// Blocks with more fields than this are indexed by name once, so that a long h= list over a long
// block costs a lookup per name instead of a pass over the block for every name.
constexpr size_t kScannedFields = 32;

std::string Lowered(std::string_view name) {
    std::string lowered(name);
    for (char& byte : lowered) {
        byte = LowerAscii(byte);
    }
    return lowered;
}

// The fields of each name, top to bottom, found by a pass per name or from one index.
class FieldsByName {
public:
    explicit FieldsByName(const HeaderBlock& block) : block_(block) {
        if (block.fields.size() <= kScannedFields) {
            return;
        }
        for (size_t index = 0; index < block.fields.size(); ++index) {
            if (block.fields[index].wellFormed) {
                index_[Lowered(block.fields[index].name)].push_back(index);
            }
        }
        indexed_ = true;
    }

    // The fields named (lowered) name, top to bottom; empty when there are none.
    const std::vector<size_t>& Of(const std::string& name) {
        if (indexed_) {
            const auto found = index_.find(name);
            return found == index_.end() ? none_ : found->second;
        }
        const auto [entry, isNew] = index_.try_emplace(name);
        if (isNew) {
            entry->second = FieldsNamed(block_, name);
        }
        return entry->second;
    }

private:
    const HeaderBlock& block_;
    bool indexed_ = false;
    std::unordered_map<std::string, std::vector<size_t>> index_;
    const std::vector<size_t> none_;
};

void AppendField(std::string& bytes, std::string_view fieldText, bool relaxed) {
    if (relaxed) {
        bytes += RelaxedField(fieldText);
    } else {
        bytes += fieldText;
    }
}

}  // namespace

std::string WithoutSignatureValue(std::string_view signatureField) {
    const size_t colon = signatureField.find(':');
    if (colon == std::string_view::npos) {
        return std::string(signatureField);
    }
    const size_t listStart = colon + 1;
    const TagList tags = ReadTagList(signatureField.substr(listStart));
    const Tag* signature = FindTag(tags, "b", TagCase::kExact);
    if (signature == nullptr) {
        return std::string(signatureField);
    }
    std::string without(signatureField.substr(0, listStart + signature->spanStart));
    without += signatureField.substr(listStart + signature->spanEnd);
    return without;
}

std::string SignedHeaderBytes(std::string_view message, const HeaderBlock& block,
                              std::string_view headerList, std::string_view signatureField,
                              bool relaxed) {
    std::string bytes;
    FieldsByName fields(block);
    std::unordered_map<std::string, size_t> timesListed;
    const std::vector<std::string_view> names =
        HeaderListNames(headerList).value_or(std::vector<std::string_view>());
    for (const std::string_view name : names) {
        std::string lowered = Lowered(name);
        const size_t listed = ++timesListed[lowered];
        const std::vector<size_t>& named = fields.Of(lowered);
        // RFC 6376 5.4.2: the k-th listing of a name signs the k-th instance from the bottom,
        // because fields added in transit sit above the signed ones.
        if (listed <= named.size()) {
            const FieldSpan& field = block.fields[named[named.size() - listed]];
            AppendField(bytes, FieldText(message, field), relaxed);
            bytes += "\r\n";
        }
    }
    AppendField(bytes, WithoutSignatureValue(signatureField), relaxed);
    return bytes;
}

}  // namespace cvdk
