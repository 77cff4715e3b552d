// arc_chain.cpp -- reads a message's ARC sets and validates them as one chain.
#include "dkim/arc_chain.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/canonicalize.h"
#include "dkim/header_hash.h"
#include "dkim/signature_rules.h"
#include "dkim/tag_list.h"
#include "text/ascii.h"
#include "text/domain_name.h"

namespace cvdk {
namespace {

// An i= value of more digits than this is no instance anybody numbers.
constexpr size_t kInstanceDigits = 4;

std::string WithoutFoldingBlanks(std::string_view value) {
    std::string text(value);
    std::erase_if(text, [](char byte) { return IsFoldingBlank(byte); });
    return text;
}

std::optional<int> NumberOf(std::string_view digits) {
    if (digits.empty() || digits.size() > kInstanceDigits ||
        !std::all_of(digits.begin(), digits.end(), IsAsciiDigit)) {
        return std::nullopt;
    }
    int number = 0;
    for (const char digit : digits) {
        number = number * 10 + (digit - '0');
    }
    return number;
}

std::optional<int64_t> TimeOf(std::string_view digits) {
    constexpr size_t kTimeDigits = 12;
    if (digits.empty() || digits.size() > kTimeDigits ||
        !std::all_of(digits.begin(), digits.end(), IsAsciiDigit)) {
        return std::nullopt;
    }
    int64_t time = 0;
    for (const char digit : digits) {
        time = time * 10 + (digit - '0');
    }
    return time;
}

std::optional<ArcStatus> StatusNamed(std::string_view name) {
    for (const ArcStatus status : {ArcStatus::kNone, ArcStatus::kPass, ArcStatus::kFail}) {
        if (EqualsNoCase(name, ArcStatusName(status))) {
            return status;
        }
    }
    return std::nullopt;
}

// c= of a message signature: "simple" or "relaxed", optionally "/" and the body's form.
bool ReadCanonicalization(std::string_view value, ParsedSignature& signature) {
    const size_t slash = value.find('/');
    const std::string_view header = value.substr(0, slash);
    const std::string_view body =
        slash == std::string_view::npos ? std::string_view("simple") : value.substr(slash + 1);
    const auto form = [](std::string_view name, bool& relaxed) {
        relaxed = name == "relaxed";
        return relaxed || name == "simple";
    };
    return form(header, signature.headerRelaxed) && form(body, signature.bodyRelaxed);
}

ArcSignatureReading Refused(ArcSignatureReading reading, std::string refusal) {
    reading.signature.reset();
    reading.refusal = std::move(refusal);
    return reading;
}

// Whether the h= list names an ARC-Seal field: a message signature must not sign a seal, which
// is added after it (RFC 8617 4.1.2).
bool ListNamesSeal(std::string_view headerList) {
    const std::optional<std::vector<std::string_view>> names = HeaderListNames(headerList);
    return names && std::any_of(names->begin(), names->end(), [](std::string_view name) {
               return EqualsNoCase(name, kArcSealField);
           });
}

// The number of a tag list's i= tag; nullopt when the list is faulty or has no such number.
std::optional<int> InstanceTagOf(const TagList& tags) {
    const Tag* instance = FindTag(tags, "i", TagCase::kExact);
    if (!tags.fault.empty() || instance == nullptr) {
        return std::nullopt;
    }
    return NumberOf(instance->value);
}

ArcSignatureReading ReadArcSignatureTags(const TagList& tags, bool seal, bool acceptEd25519);

// The ARC fields of a block by instance: every field of each kind that names it.
struct ArcFieldsByInstance {
    std::map<int, std::vector<size_t>> results;
    std::map<int, std::vector<size_t>> signatures;
    std::map<int, std::vector<size_t>> seals;
    // The tag lists of the signature and seal fields by field index, read once for their i=
    // and kept for their checks.
    std::map<size_t, TagList> tagLists;
    bool any = false;
    std::string unreadable;  // why a field has no instance; empty when all have one
};

ArcFieldsByInstance CollectArcFields(std::string_view message, const HeaderBlock& block) {
    ArcFieldsByInstance found;
    const struct {
        std::string_view name;
        std::map<int, std::vector<size_t>>* into;
    } kinds[] = {
        {kArcResultsField, &found.results},
        {kArcSignatureField, &found.signatures},
        {kArcSealField, &found.seals},
    };
    for (size_t index = 0; index < block.fields.size(); ++index) {
        for (const auto& kind : kinds) {
            if (!FieldIsNamed(block.fields[index], kind.name)) {
                continue;
            }
            found.any = true;
            const std::string_view value = FieldValue(message, block.fields[index]);
            // The results begin with i=; the signatures' tags may stand in any order.
            std::optional<int> instance;
            if (kind.name == kArcResultsField) {
                instance = ArcInstanceOf(value, true);
            } else {
                const TagList& tags = found.tagLists[index] = ReadTagList(value);
                instance = InstanceTagOf(tags);
            }
            if (!instance) {
                found.unreadable = std::string(kind.name) + " field without a readable i=";
            } else {
                (*kind.into)[*instance].push_back(index);
            }
        }
    }
    return found;
}

// The sets 1..N, or why the fields do not make such a chain (RFC 8617 5.2 step 3, and 4.2.1 for
// the limit).
std::optional<std::vector<ArcSet>> Structure(const ArcFieldsByInstance& found, int newest,
                                             std::string& reason) {
    if (!found.unreadable.empty()) {
        reason = found.unreadable;
        return std::nullopt;
    }
    if (newest > kMaxArcInstances) {
        reason =
            "instance " + std::to_string(newest) + " is over " + std::to_string(kMaxArcInstances);
        return std::nullopt;
    }
    std::vector<ArcSet> sets;
    for (int instance = 1; instance <= newest; ++instance) {
        const struct {
            const std::map<int, std::vector<size_t>>* fields;
            std::string_view name;
            size_t ArcSet::*slot;
        } members[] = {
            {&found.results, kArcResultsField, &ArcSet::results},
            {&found.signatures, kArcSignatureField, &ArcSet::signature},
            {&found.seals, kArcSealField, &ArcSet::seal},
        };
        ArcSet set;
        set.instance = instance;
        for (const auto& member : members) {
            const auto at = member.fields->find(instance);
            const size_t count = at == member.fields->end() ? 0 : at->second.size();
            if (count != 1) {
                reason = std::string(count == 0 ? "no " : "more than one ") +
                         std::string(member.name) + " of instance " + std::to_string(instance);
                return std::nullopt;
            }
            set.*member.slot = at->second.front();
        }
        sets.push_back(set);
    }
    // An instance 0 (or one that no set reaches) is a field outside the chain.
    for (const auto* fields : {&found.results, &found.signatures, &found.seals}) {
        if (!fields->empty() && fields->begin()->first < 1) {
            reason = "instance 0";
            return std::nullopt;
        }
    }
    return sets;
}

// The relaxed forms of every set's fields, made once per validation: the seal of instance N
// covers the ARC fields of sets 1..N, so the seals of a chain share all but their last set's.
class SealedBytesBuilder {
public:
    SealedBytesBuilder(std::string_view message, const HeaderBlock& block)
        : message_(message), block_(block) {}

    // ArcSealedBytes over the sets up to and including set, which follows those given before.
    std::string Next(const ArcSet& set) {
        std::string bytes = prefix_;
        const std::string results = RelaxedField(FieldText(message_, block_.fields[set.results]));
        const std::string signature =
            RelaxedField(FieldText(message_, block_.fields[set.signature]));
        const std::string_view seal = FieldText(message_, block_.fields[set.seal]);
        bytes.append(results).append("\r\n").append(signature).append("\r\n");
        prefix_ = bytes;
        bytes.append(RelaxedField(WithoutSignatureValue(seal)));
        prefix_.append(RelaxedField(seal)).append("\r\n");
        return bytes;
    }

private:
    std::string_view message_;
    const HeaderBlock& block_;
    std::string prefix_;  // the relaxed fields of the sets before, each with its CR LF
};

SignatureCheck Unreadable(ArcSignatureReading& reading) {
    SignatureCheck check;
    check.verdict = VerifyUnusable;
    check.problem = SignatureProblem::kUnreadable;
    check.reason = std::move(reading.refusal);
    return check;
}

// Reads and checks a set's message signature over its h= fields and the body.
SignatureCheck CheckArcSignature(std::string_view message, const TagList& tags, const ArcSet& set,
                                 const VerifyRules& rules, KeyLookups& lookups) {
    ArcSignatureReading reading = ReadArcSignatureTags(tags, false, rules.acceptEd25519);
    if (!reading.signature) {
        return Unreadable(reading);
    }
    return CheckSignatureOver(message, std::move(*reading.signature), std::nullopt, set.signature,
                              rules, &lookups);
}

// Checks a set's seal, read into reading, over bytes (the ARC fields of sets 1..its own).
SignatureCheck CheckArcSeal(std::string_view message, ArcSignatureReading& reading,
                            const std::string& bytes, const ArcSet& set, const VerifyRules& rules,
                            KeyLookups& lookups) {
    if (!reading.signature) {
        return Unreadable(reading);
    }
    return CheckSignatureOver(message, std::move(*reading.signature), bytes, set.seal, rules,
                              &lookups);
}

std::string Described(std::string_view what, const SignatureCheck& check) {
    return std::string(what) + ": " + (check.reason.empty() ? "did not verify" : check.reason);
}

}  // namespace

std::string_view ArcStatusName(ArcStatus status) {
    switch (status) {
        case ArcStatus::kPass:
            return "pass";
        case ArcStatus::kFail:
            return "fail";
        case ArcStatus::kNone:
            break;
    }
    return "none";
}

std::optional<int> ArcInstanceOf(std::string_view fieldValue, bool firstTagOnly) {
    if (!firstTagOnly) {
        return InstanceTagOf(ReadTagList(fieldValue));
    }
    // The first tag alone: what follows it in an ARC-Authentication-Results is no tag list.
    const TagList first = ReadTagList(fieldValue.substr(0, fieldValue.find(';')));
    if (!first.fault.empty() || first.tags.size() != 1 || first.tags[0].name != "i") {
        return std::nullopt;
    }
    return NumberOf(first.tags[0].value);
}

ArcSignatureReading ReadArcSignature(std::string_view fieldValue, bool seal, bool acceptEd25519) {
    return ReadArcSignatureTags(ReadTagList(fieldValue), seal, acceptEd25519);
}

namespace {

ArcSignatureReading ReadArcSignatureTags(const TagList& tags, bool seal, bool acceptEd25519) {
    ArcSignatureReading reading;
    if (!tags.fault.empty()) {
        return Refused(reading, std::string(tags.fault));
    }
    if (const std::optional<std::string_view> twice = RepeatedTagName(tags)) {
        return Refused(reading, "tag named twice: " + std::string(*twice));
    }
    for (const Tag& tag : tags.tags) {
        if (!IsTagValueText(tag.value)) {
            return Refused(reading, "tag value holds bytes no tag may: " + std::string(tag.name));
        }
    }
    const auto value = [&tags](std::string_view name) -> std::optional<std::string_view> {
        const Tag* tag = FindTag(tags, name, TagCase::kExact);
        return tag == nullptr ? std::nullopt : std::optional<std::string_view>(tag->value);
    };
    std::vector<std::string_view> required = {"i", "a", "b", "d", "s"};
    if (seal) {
        required.push_back("cv");
    } else {
        required.insert(required.end(), {"bh", "h"});
    }
    for (const std::string_view name : required) {
        if (!value(name)) {
            return Refused(reading, "no " + std::string(name) + "=");
        }
    }
    const std::optional<int> instance = NumberOf(*value("i"));
    if (!instance) {
        return Refused(reading, "i= is no instance number");
    }
    reading.instance = *instance;
    ParsedSignature signature;
    const std::string_view algorithm = *value("a");
    if (algorithm == AlgorithmName(SignatureAlgorithm::kRsaSha256)) {
        signature.algorithm = SignatureAlgorithm::kRsaSha256;
    } else if (acceptEd25519 && algorithm == AlgorithmName(SignatureAlgorithm::kEd25519Sha256)) {
        signature.algorithm = SignatureAlgorithm::kEd25519Sha256;
    } else {
        return Refused(reading, "a= is no accepted algorithm: " + std::string(algorithm));
    }
    signature.signature = WithoutFoldingBlanks(*value("b"));
    signature.domain = std::string(*value("d"));
    signature.selector = std::string(*value("s"));
    if (!IsDomainName(signature.domain) || !IsDomainName(signature.selector)) {
        return Refused(reading, "d= or s= is no domain name");
    }
    // i= numbers the set; the key's g= is held to the domain alone.
    signature.identity = "@" + signature.domain;
    if (const std::optional<std::string_view> time = value("t")) {
        signature.timestamp = TimeOf(*time);
        if (!signature.timestamp) {
            return Refused(reading, "t= is no time");
        }
    }
    if (seal) {
        if (value("h")) {
            return Refused(reading, "a seal has no h=");
        }
        reading.chainStatus = StatusNamed(*value("cv"));
        if (!reading.chainStatus) {
            return Refused(reading, "cv= is not none, pass or fail");
        }
        signature.headerRelaxed = true;
    } else {
        signature.bodyHash = WithoutFoldingBlanks(*value("bh"));
        signature.headerList = std::string(*value("h"));
        if (!HeaderListNames(signature.headerList)) {
            return Refused(reading, "h= names something that is no field");
        }
        if (ListNamesSeal(signature.headerList)) {
            return Refused(reading, "h= signs ARC-Seal");
        }
        const std::optional<std::string_view> canonicalization = value("c");
        if (canonicalization && !ReadCanonicalization(*canonicalization, signature)) {
            return Refused(reading, "c= is no canonicalization");
        }
    }
    reading.signature = std::move(signature);
    return reading;
}

}  // namespace

std::string ArcSealedBytes(std::string_view message, const HeaderBlock& block,
                           const std::vector<ArcSet>& sets, std::string_view lastResults,
                           std::string_view lastSignature, std::string_view lastSeal) {
    std::string bytes;
    for (size_t ordinal = 0; ordinal < sets.size(); ++ordinal) {
        const ArcSet& set = sets[ordinal];
        const bool last = ordinal + 1 == sets.size();
        const std::string_view results = last && !lastResults.empty()
                                             ? lastResults
                                             : FieldText(message, block.fields[set.results]);
        const std::string_view signature = last && !lastSignature.empty()
                                               ? lastSignature
                                               : FieldText(message, block.fields[set.signature]);
        const std::string_view seal =
            last && !lastSeal.empty() ? lastSeal : FieldText(message, block.fields[set.seal]);
        bytes.append(RelaxedField(results)).append("\r\n");
        bytes.append(RelaxedField(signature)).append("\r\n");
        if (last) {
            bytes.append(RelaxedField(WithoutSignatureValue(seal)));
        } else {
            bytes.append(RelaxedField(seal)).append("\r\n");
        }
    }
    return bytes;
}

ArcValidation ValidateArcChain(std::string_view message, const VerifyRules& rules,
                               ArcChecks checks) {
    ArcValidation validation;
    const HeaderBlock block = ReadHeaderBlock(message);
    const ArcFieldsByInstance found = CollectArcFields(message, block);
    if (!found.any) {
        return validation;  // no ARC field at all: cv=none
    }
    validation.status = ArcStatus::kFail;
    for (const auto* fields : {&found.results, &found.signatures, &found.seals}) {
        if (!fields->empty()) {
            validation.newest = std::max(validation.newest, fields->rbegin()->first);
        }
    }
    // The newest seal's own word ends the chain before anything else is read.
    std::optional<ArcSignatureReading> newestSealReading;
    if (const auto newestSeal = found.seals.find(validation.newest);
        newestSeal != found.seals.end() && newestSeal->second.size() == 1) {
        newestSealReading = ReadArcSignatureTags(found.tagLists.at(newestSeal->second.front()),
                                                 true, rules.acceptEd25519);
        if (newestSealReading->chainStatus == ArcStatus::kFail) {
            validation.reason = "the newest seal says cv=fail";
            validation.newestSealFailed = true;
            return validation;
        }
    }
    const std::optional<std::vector<ArcSet>> sets =
        Structure(found, validation.newest, validation.reason);
    if (!sets) {
        return validation;
    }
    validation.fields = *sets;
    if (checks == ArcChecks::kStructure) {
        return validation;
    }
    // Every seal is checked, so that each set has its verdict, and the message signatures the
    // caller asks for; the chain's status follows the order of RFC 8617 5.2: the seals' cv=
    // values, the newest message signature, then every seal.
    std::string firstSealFault;
    // A chain sealed hop after hop by the same domain names one key many times: asked once.
    KeyLookups lookups;
    SealedBytesBuilder sealed(message, block);
    for (size_t ordinal = 0; ordinal < sets->size(); ++ordinal) {
        const ArcSet& set = (*sets)[ordinal];
        const bool newestSet = ordinal + 1 == sets->size();
        ArcSetVerdict verdict;
        verdict.instance = set.instance;
        if (newestSet || checks == ArcChecks::kEverySignature) {
            const SignatureCheck signature =
                CheckArcSignature(message, found.tagLists.at(set.signature), set, rules, lookups);
            verdict.signatureChecked = true;
            verdict.signaturePasses = signature.verdict == VerifyPass;
            if (!verdict.signaturePasses) {
                verdict.reason = Described(kArcSignatureField, signature);
            }
        }
        // The seal's tags are read once: for its check and for its cv=.
        ArcSignatureReading sealTags =
            newestSet && newestSealReading
                ? std::move(*newestSealReading)
                : ReadArcSignatureTags(found.tagLists.at(set.seal), true, rules.acceptEd25519);
        const std::optional<ArcStatus> sealStatus = sealTags.chainStatus;
        const SignatureCheck seal =
            CheckArcSeal(message, sealTags, sealed.Next(set), set, rules, lookups);
        verdict.sealPasses = seal.verdict == VerifyPass;
        const ArcStatus wanted = set.instance == 1 ? ArcStatus::kNone : ArcStatus::kPass;
        if (sealStatus && *sealStatus != wanted) {
            verdict.sealPasses = false;
            const std::string fault = "ARC-Seal of instance " + std::to_string(set.instance) +
                                      " says cv=" + std::string(ArcStatusName(*sealStatus)) +
                                      ", not cv=" + std::string(ArcStatusName(wanted));
            if (firstSealFault.empty()) {
                firstSealFault = fault;
            }
            verdict.reason += (verdict.reason.empty() ? "" : "; ") + fault;
        } else if (!verdict.sealPasses) {
            verdict.reason += (verdict.reason.empty() ? "" : "; ") + Described(kArcSealField, seal);
        }
        validation.sets.push_back(std::move(verdict));
    }
    if (!firstSealFault.empty()) {
        validation.reason = firstSealFault;
        return validation;
    }
    const ArcSetVerdict& newest = validation.sets.back();
    if (!newest.signaturePasses) {
        validation.reason = "the newest " + newest.reason;
        return validation;
    }
    for (auto verdict = validation.sets.rbegin(); verdict != validation.sets.rend(); ++verdict) {
        if (!verdict->sealPasses) {
            validation.reason =
                "instance " + std::to_string(verdict->instance) + ": " + verdict->reason;
            return validation;
        }
    }
    validation.status = ArcStatus::kPass;
    validation.oldestPass = 0;
    if (checks != ArcChecks::kEverySignature) {
        return validation;
    }
    for (auto verdict = validation.sets.rbegin() + 1; verdict != validation.sets.rend();
         ++verdict) {
        if (!verdict->signaturePasses) {
            validation.oldestPass = verdict->instance + 1;
            break;
        }
    }
    return validation;
}

}  // namespace cvdk
