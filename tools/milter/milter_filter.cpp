// milter_filter.cpp -- the libmilter callbacks: sign mail of internal senders, verify the rest.
#include "milter_filter.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libmilter/mfapi.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <syslog.h>
#include <thread>
#include <utility>
#include <vector>

#include "arc_decisions.h"
#include "assessment.h"
#include "auth_results.h"
#include "config_store.h"
#include "cvdomainkeys.h"
#include "dkim/arc_chain.h"
#include "dkim/arc_sealer.h"
#include "dkim/header_block.h"
#include "dkim/signer.h"
#include "dkim/verifier.h"
#include "lookup_slots.h"
#include "message_budget.h"
#include "message_checks.h"
#include "message_text.h"
#include "platform/dns/dns_resolver.h"
#include "sender_address.h"
#include "signed_headers.h"
#include "text/ascii.h"
#include "unverified.h"

namespace cvdk {
namespace {

constexpr const char* kResultsField = "Authentication-Results";
// Postfix finds each field it is told to delete by counting from the top of the header, so
// removing n fields costs it about n * n / 2 steps: 8,000 take seconds, and past some 10,000 its
// cleanup aborts ("too many reverse jump records"). No real message carries more than a few in
// our name; one with more than this many is refused rather than cleaned.
constexpr size_t kMaxClaimedResults = 1000;

ConfigStore gConfigs;
LookupSlots gLookupSlots;
// What all sessions' messages hold in memory, and the connections open, against max-held-bytes
// and max-sessions.
MessageBudget gMessageBudget;
std::atomic<size_t> gSessionsOpen{0};

// Callbacks under way, and whether the stop has begun. libmilter's worker threads may still be
// in a callback when smfi_main returns, and may pick up one more a moment later; the stop waits
// for the first kind and turns the second away. Plain atomics: they stay usable while the
// process's static objects are destroyed.
std::atomic<size_t> gCallbacksRunning{0};
std::atomic<bool> gStopping{false};
// Whether the stop is draining: libmilter still reads the connections, and every step of a
// connection but its negotiation and its close is refused for now, so that the MTA defers each
// message instead of meeting a milter that went away. The drain lasts until the MTA has closed
// every connection with a state; one negotiated during the drain gets none (OnNegotiate) and is
// refused at its connect.
std::atomic<bool> gDraining{false};
std::atomic<size_t> gConnectionsOpen{0};

// Counts a connection for as long as its state lives.
struct OpenConnection {
    OpenConnection() { gConnectionsOpen.fetch_add(1); }
    ~OpenConnection() { gConnectionsOpen.fetch_sub(1); }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
};

struct MessageState {
    explicit MessageState(const MilterConfig& config)
        : text(config.maxMessageSize, gMessageBudget, config.maxHeldBytes) {}

    MessageText text;
    bool authenticated = false;
    std::optional<MailAddress> envelopeSender;
    int resultsFieldsSeen = 0;
    std::vector<int> claimedResults;  // indices of result fields that claim our authserv-id
};

struct ConnectionState {
    explicit ConnectionState(std::shared_ptr<const MilterConfig> snapshot)
        : config(std::move(snapshot)), admitted(gSessionsOpen.fetch_add(1) < config->maxSessions) {}
    ~ConnectionState() { gSessionsOpen.fetch_sub(1); }
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    OpenConnection counted;
    // The settings in force when the connection opened, for all its messages.
    const std::shared_ptr<const MilterConfig> config;
    // Whether it opened within max-sessions; one that did not is deferred as it connects.
    const bool admitted;
    std::string clientKey;  // whom its verifications count against (SlotClientKey)
    bool keepLeadingSpace = false;
    bool internalNetwork = false;
    bool sealing = false;      // its mail leaves with our ARC set (SealsFor)
    std::string client = "-";  // the client's address for the log; "-" when it has none
    std::optional<MessageState> message;
};

// Whose mail the message is: the From field's one mailbox, or, only when there is no From field
// at all, the envelope sender. A From field that cannot be read names nobody.
struct Author {
    std::optional<MailAddress> mailbox;
    std::string unreadable;  // why no author can be named; empty when one is (or none is needed)
};

// The author as the engine reads the rebuilt message: the same header block reader finds the
// From fields here as when the engine counts them, so the two cannot see different authors.
// Without a From field it is the envelope sender when orEnvelope, else nobody ("no From field").
Author ReadAuthor(const MessageState& message, bool orEnvelope) {
    const std::string& text = message.text.text();
    const HeaderBlock block = ReadHeaderBlock(text);
    if (const std::optional<std::string_view> doubt = HeaderBlockDoubt(block)) {
        return {std::nullopt, std::string(*doubt)};
    }
    const std::vector<size_t> from = FieldsNamed(block, "From");
    if (from.empty()) {
        return orEnvelope ? Author{message.envelopeSender, ""}
                          : Author{std::nullopt, "no From field"};
    }
    if (from.size() > 1) {
        return {std::nullopt, "several From fields"};
    }
    std::optional<MailAddress> mailbox =
        ParseFromField(FieldValue(text, block.fields[from.front()]));
    if (!mailbox) {
        return {std::nullopt, "From field not readable"};
    }
    return {std::move(mailbox), ""};
}

ConnectionState* StateOf(SMFICTX* context) {
    return static_cast<ConnectionState*>(smfi_getpriv(context));
}

// The connection's state, made with the configuration in force on its first callback; nullptr
// when no configuration is.
ConnectionState* EnsureState(SMFICTX* context) {
    ConnectionState* state = StateOf(context);
    if (state == nullptr) {
        std::shared_ptr<const MilterConfig> config = gConfigs.Current();
        if (!config) {
            return nullptr;
        }
        state = new ConnectionState(std::move(config));
        smfi_setpriv(context, state);
    }
    return state;
}

std::string QueueId(SMFICTX* context) {
    const char* id = smfi_getsymval(context, const_cast<char*>("i"));
    return id != nullptr && id[0] != '\0' ? id : "NOQUEUE";
}

std::optional<std::array<uint8_t, 16>> ClientAddress(const sockaddr* address) {
    std::array<uint8_t, 16> bytes{};
    if (address != nullptr && address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4->sin_addr, 4);
        return bytes;
    }
    if (address != nullptr && address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(bytes.data(), &v6->sin6_addr, 16);
        return bytes;
    }
    return std::nullopt;  // a local socket or an unknown client: never internal by address
}

// The client's address as the log writes it: 192.0.2.1, 2001:db8::1, or "-" for a local socket.
std::string ClientText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "-";
    if (address != nullptr && address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    } else if (address != nullptr && address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// The request for one signature under key, made now, as the configuration wants it signed;
// headerList is the h= list of sign-headers, nullopt for the default one.
SigningRequest RequestFor(const TableKey& key, const MilterConfig& config, int64_t now,
                          const std::optional<std::string>& headerList) {
    SigningRequest request;
    request.domain = key.domain;
    request.selector = key.selector;
    request.algorithm = key.ed25519        ? SignatureAlgorithm::kEd25519Sha256
                        : config.useSha256 ? SignatureAlgorithm::kRsaSha256
                                           : SignatureAlgorithm::kRsaSha1;
    request.headerRelaxed = config.headerRelaxed;
    request.bodyRelaxed = config.bodyRelaxed;
    request.headerList = headerList;
    request.oversigned = config.oversigned;
    if (config.writeTimestamp) {
        request.timestamp = now;
    }
    if (config.signatureLifetime) {
        request.expiry = now + *config.signatureLifetime;
    }
    return request;
}

// A message that cannot be handled goes on as it came, or is refused for now when so configured.
sfsistat PassThrough(SMFICTX* context, const MilterConfig& config, const std::string& queueId,
                     const std::string& reason) {
    const ConnectionState* state = StateOf(context);
    const char* client = state != nullptr ? state->client.c_str() : "-";
    if (config.onError == ErrorAction::kTempfail) {
        smfi_setreply(context, const_cast<char*>("451"), const_cast<char*>("4.7.1"),
                      const_cast<char*>("DKIM check not possible now, try again later"));
        syslog(LOG_WARNING, "%s: action=tempfail client=%s reason=%s", queueId.c_str(), client,
               reason.c_str());
        return SMFIS_TEMPFAIL;
    }
    syslog(LOG_WARNING, "%s: action=pass-through client=%s reason=%s", queueId.c_str(), client,
           reason.c_str());
    return SMFIS_ACCEPT;
}

// Internal mail that is not ours to sign goes on unsigned and unverified, whatever on-error says:
// nothing went wrong.
sfsistat PassUnsigned(const std::string& queueId, const ConnectionState& state,
                      const std::string& reason) {
    syslog(LOG_INFO, "%s: action=pass-through client=%s reason=%s; not signed", queueId.c_str(),
           state.client.c_str(), reason.c_str());
    return SMFIS_ACCEPT;
}

// The local part of an address whose last "@" starts its domain.
std::string_view LocalPart(std::string_view address) {
    return address.substr(0, address.rfind('@'));
}

// The signature fields it adds, top to bottom, go to inserted when given, for the seal to cover.
sfsistat SignOutgoing(SMFICTX* context, const ConnectionState& state, const std::string& queueId,
                      std::string* inserted = nullptr) {
    const MilterConfig& config = *state.config;
    const MessageState& message = *state.message;
    if (message.text.IsOverLimit()) {
        return PassThrough(context, config, queueId,
                           "message over max-size (" + std::to_string(message.text.receivedSize()) +
                               " bytes, limit " + std::to_string(config.maxMessageSize) +
                               "); not signed");
    }
    const std::string& text = message.text.text();
    if (text.find('\0') != std::string::npos) {
        // The engine reads one C string; it would sign less than the recipient gets.
        return PassThrough(context, config, queueId, "message holds a NUL byte; not signed");
    }
    const Author author = ReadAuthor(message, false);
    if (!author.unreadable.empty()) {
        return PassUnsigned(queueId, state, author.unreadable);
    }
    const MailAddress& from = *author.mailbox;
    const std::vector<size_t> keys =
        KeysForAuthor(config.signingRules, LocalPart(from.address), from.asciiDomain);
    if (keys.empty()) {
        return PassUnsigned(queueId, state, "no key for " + from.domain);
    }
    std::optional<std::string> headerList;
    if (config.signedHeaders) {
        headerList =
            SignedHeaderList(ReadHeaderBlock(text), *config.signedHeaders, config.headerRelaxed);
    }
    // All of them or none: a site that signs with two keys wants both signatures on its mail.
    const int64_t now = std::time(nullptr);
    std::vector<HeaderField> signatures;
    std::string fieldTexts;
    std::string signers;
    for (size_t index : keys) {
        const TableKey& key = config.keys[index];
        std::string field;
        if (SignWithRequest(RequestFor(key, config, now, headerList), text, key.pem.c_str(),
                            &field) != 1) {
            return PassThrough(context, config, queueId,
                               "the module could not sign with " + key.keyFile + "; not signed");
        }
        std::optional<HeaderField> signature = SplitHeaderField(field, state.keepLeadingSpace);
        if (!signature) {
            return PassThrough(context, config, queueId, "the signature field could not be added");
        }
        signatures.push_back(std::move(*signature));
        fieldTexts += field;
        signers += (signers.empty() ? "d=" : ", d=") + key.domain + " s=" + key.selector;
    }
    // Each goes on top, so the last key's first: the fields then stand in the order of the keys.
    for (auto signature = signatures.rbegin(); signature != signatures.rend(); ++signature) {
        if (smfi_insheader(context, 0, const_cast<char*>(signature->name.c_str()),
                           const_cast<char*>(signature->value.c_str())) != MI_SUCCESS) {
            return PassThrough(context, config, queueId, "the signature field could not be added");
        }
    }
    if (inserted != nullptr) {
        *inserted = std::move(fieldTexts);
    }
    syslog(LOG_INFO, "%s: action=signed client=%s author=%s %s", queueId.c_str(),
           state.client.c_str(), from.domain.c_str(), signers.c_str());
    return SMFIS_CONTINUE;
}

// Refuses a message under action (reject or tempfail): for now only when the outcome rests on a
// lookup that failed for now.
sfsistat Refuse(SMFICTX* context, const ConnectionState& state, const std::string& queueId,
                const Assessment& assessment, FailAction action) {
    const bool reject = action == FailAction::kReject && !assessment.temporary;
    std::string reply = "DKIM verification failed";
    if (!assessment.unreadable.empty()) {
        reply = "DKIM check refused: " + assessment.unreadable;
    } else if (assessment.policyFailure) {
        reply = "no valid DKIM signature of the author domain, which signs all its mail";
    }
    smfi_setreply(context, const_cast<char*>(reject ? "550" : "451"),
                  const_cast<char*>(reject ? "5.7.1" : "4.7.1"), const_cast<char*>(reply.c_str()));
    const std::string_view result = ResultName(assessment.summary);
    syslog(LOG_NOTICE, "%s: action=%s client=%s result=%.*s %s", queueId.c_str(),
           reject ? "reject" : "tempfail", state.client.c_str(), static_cast<int>(result.size()),
           result.data(), LogDetail(assessment).c_str());
    return reject ? SMFIS_REJECT : SMFIS_TEMPFAIL;
}

// Acts on a verified (or unreadable) message: a policy failure follows on-fail, a signature
// failure on-bad-signature, other temporary outcomes on-error; what is let in is marked.
// Our own mail (internal, judged only for the seal's record) is never refused; the field written
// goes to written when given.
sfsistat Conclude(SMFICTX* context, const ConnectionState& state, const std::string& queueId,
                  const Assessment& assessment, bool internal = false,
                  std::string* written = nullptr) {
    const MilterConfig& config = *state.config;
    if (!internal && assessment.policyFailure && config.onFail != FailAction::kAccept) {
        return Refuse(context, state, queueId, assessment, config.onFail);
    }
    if (!internal && assessment.signatureFailure && config.onBadSignature != FailAction::kAccept) {
        return Refuse(context, state, queueId, assessment, config.onBadSignature);
    }
    if (!internal && assessment.temporary && !assessment.signatureFailure) {
        return PassThrough(context, config, queueId,
                           "temporary failure (" + LogDetail(assessment) + "); not verified");
    }
    const std::string value = BuildAuthResults(config.authservId, assessment.dkim,
                                               assessment.authorPolicy, assessment.arc);
    const std::string field = std::string(kResultsField) + ": " +
                              FoldFieldValue(value, std::strlen(kResultsField) + 2) + "\r\n";
    const std::optional<HeaderField> results = SplitHeaderField(field, state.keepLeadingSpace);
    if (!results || smfi_insheader(context, 0, const_cast<char*>(results->name.c_str()),
                                   const_cast<char*>(results->value.c_str())) != MI_SUCCESS) {
        return PassThrough(context, config, queueId, "the result field could not be added");
    }
    if (written != nullptr) {
        *written = field;
    }
    const std::string_view result = ResultName(assessment.summary);
    syslog(LOG_INFO, "%s: action=marked client=%s result=%.*s %s", queueId.c_str(),
           state.client.c_str(), static_cast<int>(result.size()), result.data(),
           LogDetail(assessment).c_str());
    return SMFIS_CONTINUE;
}

// What each signature came to, for the debug log.
void LogChecks(const std::string& queueId, const std::vector<SignatureCheck>& checks) {
    for (size_t index = 0; index < checks.size(); ++index) {
        const DkimEntry entry = EntryForCheck(checks[index]);
        const std::string_view result = ResultName(entry.result);
        std::string signer = "-";
        if (entry.parsed) {
            signer = PropertyValue(entry.domain).value_or("-") + "/" +
                     PropertyValue(entry.selector).value_or("-") + " " + entry.algorithm;
        }
        syslog(LOG_DEBUG, "%s: signature %zu: %.*s (verdict %d) %s%s%s", queueId.c_str(), index + 1,
               static_cast<int>(result.size()), result.data(), checks[index].verdict,
               signer.c_str(), entry.reason.empty() ? "" : " reason=",
               PropertyValue(entry.reason).value_or("").c_str());
    }
}

// A message that could not be verified is deferred where the settings say so
// (DefersUnverified); otherwise it goes on with a field saying that it was not verified, and
// why. It never goes on unmarked: a reader would take it for mail that nobody checked.
sfsistat LeaveUnverified(SMFICTX* context, const ConnectionState& state, const std::string& queueId,
                         const std::string& reason, bool internal = false) {
    const MilterConfig& config = *state.config;
    if (internal) {
        // Our own mail, judged only for the seal's record: it goes on to be signed, unsealed.
        syslog(LOG_WARNING, "%s: action=not-sealed client=%s reason=%s; not verified",
               queueId.c_str(), state.client.c_str(), reason.c_str());
        return SMFIS_CONTINUE;
    }
    if (!DefersUnverified(config)) {
        const std::string field = std::string(kResultsField) + ": " +
                                  FoldFieldValue(UnverifiedResults(config.authservId, reason),
                                                 std::strlen(kResultsField) + 2) +
                                  "\r\n";
        const std::optional<HeaderField> results = SplitHeaderField(field, state.keepLeadingSpace);
        if (results && smfi_insheader(context, 0, const_cast<char*>(results->name.c_str()),
                                      const_cast<char*>(results->value.c_str())) == MI_SUCCESS) {
            syslog(LOG_WARNING, "%s: action=marked result=temperror reason=%s; not verified",
                   queueId.c_str(), reason.c_str());
            return SMFIS_CONTINUE;
        }
    }
    smfi_setreply(context, const_cast<char*>("451"), const_cast<char*>("4.7.1"),
                  const_cast<char*>("DKIM check not possible now, try again later"));
    syslog(LOG_WARNING, "%s: action=tempfail reason=%s; not verified", queueId.c_str(),
           reason.c_str());
    return SMFIS_TEMPFAIL;
}

// Why no slot was free, for the log and the result field.
std::string SlotRefusal(SlotOutcome outcome, const MilterConfig& config) {
    if (outcome == SlotOutcome::kClientShare) {
        return "this client's " + std::to_string(LookupsPerClient(config)) +
               " verifications of max-lookups-per-client in flight";
    }
    return "all " + std::to_string(config.maxLookups) + " verifications of max-lookups in flight";
}

// The arc result of the chain the message came with, and what a trusted sealer makes of a
// broken signature: when the author's own signature failed and the chain shows a trusted sealer
// saw it pass (TrustedSealerVouch), the result says so, and the failure is no longer one for
// on-bad-signature. A broken author policy stays broken: only the author's own signature meets
// it. arc= is written for mail that carries an ARC set, and for mail we seal.
void AddArcResult(Assessment& assessment, const ConnectionState& state, std::string_view text,
                  const ArcValidation& validation, std::string_view authorDomain) {
    if (validation.newest == 0 && !state.sealing) {
        return;
    }
    ArcEntry arc;
    arc.status = validation.status;
    arc.oldestPass = validation.oldestPass;
    arc.remoteIp = state.client == "-" ? "" : state.client;
    if (assessment.signatureFailure && !assessment.policyFailure) {
        const std::string sealer =
            TrustedSealerVouch(text, validation, state.config->arcTrustedSealers, authorDomain);
        if (!sealer.empty()) {
            arc.comment =
                "trusted sealer " + sealer + " saw dkim=pass for " + std::string(authorDomain);
            assessment.signatureFailure = false;
        }
    }
    assessment.arc = std::move(arc);
}

// Verifies the message as it arrived (its DKIM signatures, the author's policy, its ARC chain)
// and writes our Authentication-Results. internal: our own mail, judged for the seal's record
// alone, never refused; written gets the field we added.
sfsistat VerifyIncoming(SMFICTX* context, const ConnectionState& state, const std::string& queueId,
                        bool internal = false, std::string* written = nullptr) {
    const MilterConfig& config = *state.config;
    const MessageState& message = *state.message;
    if (message.text.IsOverLimit()) {
        return LeaveUnverified(context, state, queueId,
                               "message over max-size (" +
                                   std::to_string(message.text.receivedSize()) + " bytes, limit " +
                                   std::to_string(config.maxMessageSize) + ")",
                               internal);
    }
    const std::string& text = message.text.text();
    if (text.find('\0') != std::string::npos) {
        // The engine reads one C string: it would judge less than the recipient gets.
        return Conclude(context, state, queueId, AssessUnreadable("message holds a NUL byte"),
                        internal);
    }
    const Author author = ReadAuthor(message, true);
    if (!author.unreadable.empty()) {
        return Conclude(context, state, queueId, AssessUnreadable(author.unreadable), internal);
    }
    // The A-label form: d= names a domain only so, and the policy is looked up under it.
    const std::string domain = author.mailbox ? author.mailbox->asciiDomain : "";
    const std::string address = author.mailbox ? author.mailbox->address : "";
    MessageChecks checks;
    ArcValidation arc;
    bool outOfTime = false;
    {
        const LookupSlot slot(gLookupSlots, state.clientKey, config.maxLookups,
                              LookupsPerClient(config));
        if (!slot.held()) {
            return LeaveUnverified(context, state, queueId, SlotRefusal(slot.outcome(), config),
                                   internal);
        }
        // One deadline for all the message's lookups, so that many signatures pointing at a
        // silent name server hold the slot for verify-timeout, not for each lookup in turn.
        const ScopedLookupDeadline deadline(std::chrono::steady_clock::now() +
                                            std::chrono::seconds(config.verifyTimeoutSeconds));
        const VerifyRules rules =
            HostVerifyRules(std::time(nullptr), config.acceptRsaSha1, config.minimumKeyBits);
        checks = CheckMessage(text, domain, address, rules, config.maxSignatures,
                              AsksAuthorPolicy(config));
        arc = ValidateArcChain(text, rules, ArcChecks::kEverySignature);
        outOfTime = deadline.HasPassed();
    }
    LogChecks(queueId, checks.signatures);
    Assessment assessment = AssessMessage(checks.signatures, domain, checks.policy);
    AddArcResult(assessment, state, text, arc, domain);
    if (outOfTime && assessment.temporary && !assessment.policyFailure &&
        !assessment.signatureFailure) {
        return LeaveUnverified(context, state, queueId,
                               "verify-timeout of " + std::to_string(config.verifyTimeoutSeconds) +
                                   " s passed with lookups unanswered",
                               internal);
    }
    return Conclude(context, state, queueId, assessment, internal, written);
}

// Seals the message as it leaves: sealed is its text as the MTA passes it on (our result field
// and signatures on top, fields claiming our name gone). The new set goes on top, newest first:
// ARC-Seal, ARC-Message-Signature, ARC-Authentication-Results. A message that cannot be sealed
// goes on without a set, as it came: the next hop sees the chain as it was.
void SealOutgoing(SMFICTX* context, const ConnectionState& state, const std::string& queueId,
                  const std::string& sealed) {
    const MilterConfig& config = *state.config;
    const TableKey& key = config.keys[*config.arcSealKey];
    ArcSealRequest request;
    request.domain = key.domain;
    request.selector = key.selector;
    request.algorithm =
        key.ed25519 ? SignatureAlgorithm::kEd25519Sha256 : SignatureAlgorithm::kRsaSha256;
    request.authservId = config.authservId;
    request.timestamp = static_cast<int64_t>(std::time(nullptr));
    request.rules =
        HostVerifyRules(*request.timestamp, config.acceptRsaSha1, config.minimumKeyBits);
    const ArcSealOutcome outcome = SealMessage(request, sealed, key.pem.c_str());
    if (!outcome.sealed) {
        syslog(LOG_WARNING, "%s: action=not-sealed client=%s reason=%s", queueId.c_str(),
               state.client.c_str(), outcome.refusal.c_str());
        return;
    }
    const HeaderBlock block = ReadHeaderBlock(outcome.fields);
    std::vector<HeaderField> fields;
    for (const FieldSpan& span : block.fields) {
        std::optional<HeaderField> field = SplitHeaderField(
            std::string(FieldText(outcome.fields, span)) + "\r\n", state.keepLeadingSpace);
        if (!field) {
            syslog(LOG_WARNING, "%s: action=not-sealed reason=the ARC fields could not be split",
                   queueId.c_str());
            return;
        }
        fields.push_back(std::move(*field));
    }
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
        if (smfi_insheader(context, 0, const_cast<char*>(field->name.c_str()),
                           const_cast<char*>(field->value.c_str())) != MI_SUCCESS) {
            syslog(LOG_WARNING, "%s: action=not-sealed reason=the ARC fields could not be added",
                   queueId.c_str());
            return;
        }
    }
    syslog(LOG_INFO, "%s: action=sealed client=%s d=%s s=%s i=%d cv=%s", queueId.c_str(),
           state.client.c_str(), key.domain.c_str(), key.selector.c_str(), outcome.instance,
           std::string(ArcStatusName(outcome.chainStatus)).c_str());
}

// Mail we seal: judged as it arrived and marked, signed when it is ours, then sealed over all
// of that, so that the seal covers our result and our signatures.
sfsistat VerifySignAndSeal(SMFICTX* context, const ConnectionState& state,
                           const std::string& queueId, bool internal) {
    std::string results;
    sfsistat outcome = VerifyIncoming(context, state, queueId, internal, &results);
    if (outcome != SMFIS_CONTINUE && outcome != SMFIS_ACCEPT) {
        return outcome;  // refused or deferred
    }
    std::string signatures;
    if (internal) {
        // Signed whatever its verification came to: that is for the seal alone.
        outcome = SignOutgoing(context, state, queueId, &signatures);
        if (outcome != SMFIS_CONTINUE && outcome != SMFIS_ACCEPT) {
            return outcome;
        }
    }
    if (results.empty()) {
        return outcome;  // not verified, or let through unmarked: nothing to seal with
    }
    SealOutgoing(context, state, queueId,
                 signatures + results +
                     WithoutClaimedResults(state.message->text.text(), state.config->authservId));
    return outcome;
}

// Fields in our name that came with the message would be read as our word. Highest index first,
// so that each deletion leaves the indices still to come as they were.
void RemoveClaimedResults(SMFICTX* context, const MessageState& message) {
    for (auto index = message.claimedResults.rbegin(); index != message.claimedResults.rend();
         ++index) {
        smfi_chgheader(context, const_cast<char*>(kResultsField), *index, nullptr);
    }
}

sfsistat RefuseClaimedResults(SMFICTX* context, const ConnectionState& state,
                              const std::string& queueId) {
    const MilterConfig& config = *state.config;
    // Under on-fail accept too: letting the message in would leave fields in our name standing.
    const bool reject = config.onFail != FailAction::kTempfail;
    smfi_setreply(context, const_cast<char*>(reject ? "550" : "451"),
                  const_cast<char*>(reject ? "5.7.1" : "4.7.1"),
                  const_cast<char*>("too many Authentication-Results fields in our name"));
    syslog(LOG_NOTICE,
           "%s: action=%s client=%s reason=%zu Authentication-Results fields claim %s (limit %zu)",
           queueId.c_str(), reject ? "reject" : "tempfail", state.client.c_str(),
           state.message->claimedResults.size(), config.authservId.c_str(), kMaxClaimedResults);
    return reject ? SMFIS_REJECT : SMFIS_TEMPFAIL;
}

// Mail that a sealing client hands back with our own results on it: a list manager returning
// what reached us, changed (a subject tag, a footer). Those results are our record of the
// message as it arrived, before the change, and the seal carries them; the message is not
// judged again, as the change would break what it arrived with. Signed first when it is ours.
sfsistat SealHandedBack(SMFICTX* context, const ConnectionState& state,
                        const std::string& queueId) {
    const bool internal = state.internalNetwork || state.message->authenticated;
    std::string signatures;
    sfsistat outcome = SMFIS_CONTINUE;
    if (internal) {
        outcome = SignOutgoing(context, state, queueId, &signatures);
        if (outcome != SMFIS_CONTINUE && outcome != SMFIS_ACCEPT) {
            return outcome;
        }
    }
    SealOutgoing(context, state, queueId, signatures + state.message->text.text());
    return outcome;
}

sfsistat OnNegotiate(SMFICTX* context, unsigned long actions, unsigned long steps, unsigned long,
                     unsigned long, unsigned long* wantActions, unsigned long* wantSteps,
                     unsigned long* wantMore, unsigned long* wantReserved) {
    const unsigned long neededActions = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
    if ((actions & neededActions) != neededActions) {
        syslog(LOG_ERR, "the MTA does not let a filter add and remove header fields");
        return SMFIS_REJECT;
    }
    // Header values with their leading space, so the rebuilt fields are the ones the MTA writes.
    const unsigned long wanted =
        SMFIP_HDR_LEADSPC | SMFIP_NOHELO | SMFIP_NORCPT | SMFIP_NOUNKNOWN | SMFIP_NODATA;
    *wantActions = neededActions;
    *wantSteps = steps & wanted;
    *wantMore = 0;
    *wantReserved = 0;
    // While the stop drains, the connection is refused at its connect, and keeps no state that
    // libmilter's stop could leave behind before its close.
    if (gDraining.load()) {
        return SMFIS_CONTINUE;
    }
    ConnectionState* state = EnsureState(context);
    if (state == nullptr) {
        return SMFIS_TEMPFAIL;
    }
    state->keepLeadingSpace = (steps & SMFIP_HDR_LEADSPC) != 0;
    return SMFIS_CONTINUE;
}

sfsistat OnConnect(SMFICTX* context, char*, _SOCK_ADDR* hostAddress) {
    ConnectionState* state = EnsureState(context);
    if (state == nullptr) {
        return SMFIS_TEMPFAIL;
    }
    if (!state->admitted) {
        syslog(LOG_WARNING, "action=tempfail reason=%zu connections of max-sessions open",
               state->config->maxSessions);
        return SMFIS_TEMPFAIL;
    }
    const std::optional<std::array<uint8_t, 16>> address = ClientAddress(hostAddress);
    state->clientKey = SlotClientKey(address);
    state->internalNetwork = address && IsInNetworks(state->config->internalNetworks, *address);
    state->sealing = SealsFor(*state->config, address);
    state->client = ClientText(hostAddress);
    return SMFIS_CONTINUE;
}

sfsistat OnEnvelopeFrom(SMFICTX* context, char** arguments) {
    ConnectionState* state = EnsureState(context);
    if (state == nullptr) {
        return SMFIS_TEMPFAIL;
    }
    state->message.emplace(*state->config);
    const char* user = smfi_getsymval(context, const_cast<char*>("{auth_authen}"));
    state->message->authenticated = user != nullptr && user[0] != '\0';
    if (arguments != nullptr && arguments[0] != nullptr) {
        state->message->envelopeSender = ParseEnvelopeSender(arguments[0]);
    }
    return SMFIS_CONTINUE;
}

// The messages in progress hold all of max-held-bytes: this one waits for a retry, whoever sent
// it and whatever on-error says, as it can be neither signed nor verified without being held.
// Deferred as soon as it is known, so that the rest of it is never sent.
sfsistat DeferOverBudget(SMFICTX* context, ConnectionState& state) {
    const std::string queueId = QueueId(context);
    smfi_setreply(context, const_cast<char*>("451"), const_cast<char*>("4.3.1"),
                  const_cast<char*>("too much mail in progress, try again later"));
    syslog(LOG_WARNING,
           "%s: action=tempfail reason=messages in progress hold the %zu bytes of max-held-bytes "
           "(this one %zu bytes so far)",
           queueId.c_str(), state.config->maxHeldBytes, state.message->text.receivedSize());
    state.message.reset();
    return SMFIS_TEMPFAIL;
}

sfsistat OnHeader(SMFICTX* context, char* name, char* value) {
    ConnectionState* state = StateOf(context);
    if (state == nullptr || !state->message) {
        return SMFIS_CONTINUE;
    }
    MessageState& message = *state->message;
    if (state->keepLeadingSpace) {
        message.text.AddHeader(name, value);
    } else {
        // This MTA took the space after the colon off and writes it back on the way out.
        message.text.AddHeader(name, std::string(" ") + value);
    }
    if (message.text.IsOverBudget()) {
        return DeferOverBudget(context, *state);
    }
    if (EqualsNoCase(name, kResultsField)) {
        ++message.resultsFieldsSeen;
        if (ClaimsAuthservId(value, state->config->authservId)) {
            message.claimedResults.push_back(message.resultsFieldsSeen);
        }
    }
    return SMFIS_CONTINUE;
}

sfsistat OnEndOfHeaders(SMFICTX* context) {
    ConnectionState* state = StateOf(context);
    if (state != nullptr && state->message) {
        state->message->text.EndHeaders();
    }
    return SMFIS_CONTINUE;
}

sfsistat OnBody(SMFICTX* context, unsigned char* chunk, size_t length) {
    ConnectionState* state = StateOf(context);
    if (state != nullptr && state->message) {
        state->message->text.AddBody(
            std::string_view(reinterpret_cast<const char*>(chunk), length));
        if (state->message->text.IsOverBudget()) {
            return DeferOverBudget(context, *state);
        }
    }
    return SMFIS_CONTINUE;
}

sfsistat OnEndOfMessage(SMFICTX* context) {
    ConnectionState* state = StateOf(context);
    if (state == nullptr || !state->message) {
        return SMFIS_CONTINUE;
    }
    const std::string queueId = QueueId(context);
    const MessageState& message = *state->message;
    sfsistat outcome;
    if (message.claimedResults.size() > kMaxClaimedResults) {
        outcome = RefuseClaimedResults(context, *state, queueId);
    } else if (state->sealing && !message.claimedResults.empty()) {
        outcome = SealHandedBack(context, *state, queueId);
    } else {
        // On every path, and before our own field goes on top and shifts their indices.
        RemoveClaimedResults(context, message);
        const bool internal = state->internalNetwork || message.authenticated;
        if (state->sealing) {
            outcome = VerifySignAndSeal(context, *state, queueId, internal);
        } else {
            outcome = internal ? SignOutgoing(context, *state, queueId)
                               : VerifyIncoming(context, *state, queueId);
        }
    }
    state->message.reset();
    return outcome;
}

sfsistat OnAbort(SMFICTX* context) {
    ConnectionState* state = StateOf(context);
    if (state != nullptr) {
        state->message.reset();
    }
    return SMFIS_CONTINUE;
}

sfsistat OnClose(SMFICTX* context) {
    delete StateOf(context);
    smfi_setpriv(context, nullptr);
    return SMFIS_CONTINUE;
}

// Counts a callback for as long as it runs.
struct RunningCallback {
    RunningCallback() { gCallbacksRunning.fetch_add(1); }
    ~RunningCallback() { gCallbacksRunning.fetch_sub(1); }
    RunningCallback(const RunningCallback&) = delete;
    RunningCallback& operator=(const RunningCallback&) = delete;
};

// libmilter is C: nothing may unwind into it. Running out of memory, the one exception that
// can arise, defers the message rather than losing it; so does a callback that comes once the
// stop has begun.
template <auto Callback>
struct Guarded;
template <typename... Args, sfsistat (*Callback)(SMFICTX*, Args...)>
struct Guarded<Callback> {
    static sfsistat Run(SMFICTX* context, Args... args) noexcept {
        // Counted before the flag is read, as the stop sets the flag before it counts: one of
        // the two sees the other.
        const RunningCallback running;
        if (gStopping.load()) {
            return SMFIS_TEMPFAIL;
        }
        // Compared at run time: a sanitizer build cannot fold a function's address.
        const auto address = reinterpret_cast<void (*)()>(Callback);
        const bool served = address == reinterpret_cast<void (*)()>(&OnClose) ||
                            address == reinterpret_cast<void (*)()>(&OnNegotiate);
        if (gDraining.load() && !served) {
            if (ConnectionState* state = StateOf(context)) {
                state->message.reset();  // ends here, deferred by the MTA
            }
            return SMFIS_TEMPFAIL;
        }
        try {
            return Callback(context, args...);
        } catch (...) {
            syslog(LOG_ERR, "out of memory; the message is deferred");
            return SMFIS_TEMPFAIL;
        }
    }
};

}  // namespace

void PublishConfig(std::shared_ptr<const MilterConfig> config) {
    gConfigs.Publish(std::move(config));
}

bool RegisterFilter(std::shared_ptr<const MilterConfig> config, std::string& error) {
    gConfigs.Publish(std::move(config));
    smfiDesc description{};
    description.xxfi_name = const_cast<char*>("cvdk-milter");
    description.xxfi_version = SMFI_VERSION;
    description.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
    description.xxfi_connect = Guarded<OnConnect>::Run;
    description.xxfi_envfrom = Guarded<OnEnvelopeFrom>::Run;
    description.xxfi_header = Guarded<OnHeader>::Run;
    description.xxfi_eoh = Guarded<OnEndOfHeaders>::Run;
    description.xxfi_body = Guarded<OnBody>::Run;
    description.xxfi_eom = Guarded<OnEndOfMessage>::Run;
    description.xxfi_abort = Guarded<OnAbort>::Run;
    description.xxfi_close = Guarded<OnClose>::Run;
    description.xxfi_negotiate = Guarded<OnNegotiate>::Run;
    if (smfi_register(description) != MI_SUCCESS) {
        error = "libmilter refused the filter's registration";
        return false;
    }
    return true;
}

size_t DrainConnections(std::chrono::milliseconds grace) {
    gDraining.store(true);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (gConnectionsOpen.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return gConnectionsOpen.load();
}

size_t StopCallbacks(std::chrono::milliseconds grace) {
    gStopping.store(true);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (gCallbacksRunning.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gCallbacksRunning.load();
}

}  // namespace cvdk
