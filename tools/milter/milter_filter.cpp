// milter_filter.cpp -- the libmilter callbacks: sign mail of internal senders, verify the rest.
#include "milter_filter.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <libmilter/mfapi.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <syslog.h>
#include <vector>

#include "auth_results.h"
#include "cvdomainkeys.h"
#include "message_text.h"
#include "sender_address.h"

namespace cvdk {
namespace {

constexpr const char* kResultsField = "Authentication-Results";

const MilterConfig* gConfig = nullptr;

struct MessageState {
    explicit MessageState(size_t sizeLimit) : text(sizeLimit) {}

    MessageText text;
    bool authenticated = false;
    std::optional<MailAddress> envelopeSender;
    bool sawFrom = false;
    std::optional<MailAddress> from;
    bool isSigned = false;
    std::string signatureValue;  // the first DKIM-Signature field, the one that is verified
    int resultsFieldsSeen = 0;
    std::vector<int> claimedResults;  // indices of result fields that claim our authserv-id
};

struct ConnectionState {
    bool keepLeadingSpace = false;
    bool internalNetwork = false;
    std::optional<MessageState> message;
};

bool EqualNoCase(std::string_view left, std::string_view right) {
    return left.size() == right.size() && strncasecmp(left.data(), right.data(), left.size()) == 0;
}

ConnectionState* StateOf(SMFICTX* context) {
    return static_cast<ConnectionState*>(smfi_getpriv(context));
}

ConnectionState* EnsureState(SMFICTX* context) {
    ConnectionState* state = StateOf(context);
    if (state == nullptr) {
        state = new ConnectionState();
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

std::optional<std::string> ReadKeyFile(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad() || pem.empty()) {
        error = file.bad() ? "read error" : "empty file";
        return std::nullopt;
    }
    return pem;
}

// The module's record owns heap strings; DKIM_Sign may put its own h= list in.
struct SignOptions {
    DKIM_OPTIONS record{};
    SignOptions(const SigningKey& key, const MilterConfig& config) {
        record.domain = strdup(key.domain.c_str());
        record.selector = strdup(key.selector.c_str());
        record.headerRelaxed = config.headerRelaxed ? 1 : 0;
        record.bodyRelaxed = config.bodyRelaxed ? 1 : 0;
        record.useSha256 = config.useSha256 ? 1 : 0;
        record.bodyLength = -1;
    }
    ~SignOptions() {
        for (char* field : {record.domain, record.selector, record.signature, record.bodyHash,
                            record.headerList, record.identity}) {
            std::free(field);
        }
    }
    SignOptions(const SignOptions&) = delete;
    SignOptions& operator=(const SignOptions&) = delete;
};

// A message that cannot be handled goes on as it came, or is refused for now when so configured.
sfsistat PassThrough(SMFICTX* context, const std::string& queueId, const std::string& reason) {
    if (gConfig->onError == ErrorAction::kTempfail) {
        smfi_setreply(context, const_cast<char*>("451"), const_cast<char*>("4.7.1"),
                      const_cast<char*>("DKIM check not possible now, try again later"));
        syslog(LOG_WARNING, "%s: action=tempfail reason=%s", queueId.c_str(), reason.c_str());
        return SMFIS_TEMPFAIL;
    }
    syslog(LOG_WARNING, "%s: action=pass-through reason=%s", queueId.c_str(), reason.c_str());
    return SMFIS_ACCEPT;
}

// The rebuilt message, or nullptr with the reason when the module cannot be given it.
const std::string* UsableText(const MessageState& message, std::string& reason) {
    if (message.text.IsOverLimit()) {
        reason = "message over max-size (" + std::to_string(message.text.receivedSize()) +
                 " bytes, limit " + std::to_string(gConfig->maxMessageSize) + ")";
        return nullptr;
    }
    if (message.text.text().find('\0') != std::string::npos) {
        reason = "message holds a NUL byte";  // the module reads one C string
        return nullptr;
    }
    return &message.text.text();
}

sfsistat SignMessage(SMFICTX* context, const ConnectionState& state, const SigningKey& key,
                     const std::string& queueId) {
    std::string reason;
    const std::string* text = UsableText(*state.message, reason);
    if (!text) {
        return PassThrough(context, queueId, reason + "; not signed");
    }
    const std::optional<std::string> pem = ReadKeyFile(key.keyFile, reason);
    if (!pem) {
        return PassThrough(context, queueId,
                           "cannot read key file " + key.keyFile + ": " + reason + "; not signed");
    }
    SignOptions options(key, *gConfig);
    char* field = nullptr;
    if (options.record.domain == nullptr || options.record.selector == nullptr ||
        DKIM_Sign(&options.record, text->c_str(), pem->c_str(), &field) != 1) {
        return PassThrough(context, queueId,
                           "the module could not sign with " + key.keyFile + "; not signed");
    }
    const std::optional<HeaderField> signature = SplitHeaderField(field, state.keepLeadingSpace);
    std::free(field);
    if (!signature || smfi_insheader(context, 0, const_cast<char*>(signature->name.c_str()),
                                     const_cast<char*>(signature->value.c_str())) != MI_SUCCESS) {
        return PassThrough(context, queueId, "the signature field could not be added");
    }
    syslog(LOG_INFO, "%s: action=signed d=%s s=%s", queueId.c_str(), key.domain.c_str(),
           key.selector.c_str());
    return SMFIS_CONTINUE;
}

// Fields in our name that came with the message would be read as our word: they go first.
void RemoveClaimedResults(SMFICTX* context, const MessageState& message) {
    for (auto index = message.claimedResults.rbegin(); index != message.claimedResults.rend();
         ++index) {
        smfi_chgheader(context, const_cast<char*>(kResultsField), *index, nullptr);
    }
}

sfsistat Refuse(SMFICTX* context, const std::string& queueId, std::string_view result,
                int32_t verdict) {
    const bool reject = gConfig->onFail == FailAction::kReject;
    smfi_setreply(context, const_cast<char*>(reject ? "550" : "451"),
                  const_cast<char*>(reject ? "5.7.1" : "4.7.1"),
                  const_cast<char*>("DKIM verification failed"));
    syslog(LOG_NOTICE, "%s: action=%s result=%.*s verdict=%d", queueId.c_str(),
           reject ? "reject" : "tempfail", static_cast<int>(result.size()), result.data(),
           static_cast<int>(verdict));
    return reject ? SMFIS_REJECT : SMFIS_TEMPFAIL;
}

sfsistat VerifyMessage(SMFICTX* context, const ConnectionState& state, const std::string& queueId) {
    const MessageState& message = *state.message;
    RemoveClaimedResults(context, message);
    std::string reason;
    const std::string* text = UsableText(message, reason);
    if (!text) {
        return PassThrough(context, queueId, reason + "; not verified");
    }
    const std::optional<MailAddress>& sender = message.from ? message.from : message.envelopeSender;
    const std::string domain = sender ? sender->domain : "";
    const std::string address = sender ? sender->address : "";
    const int32_t verdict = DKIM_Verify(text->c_str(), domain.c_str(), address.c_str());
    const DkimResult result = ResultForVerdict(verdict, message.isSigned);
    if (result == DkimResult::kTempError) {
        return PassThrough(
            context, queueId,
            "temporary failure (verdict " + std::to_string(verdict) + "); not verified");
    }
    const bool failed = result == DkimResult::kFail || result == DkimResult::kPolicy;
    if (failed && gConfig->onFail != FailAction::kAccept) {
        return Refuse(context, queueId, ResultName(result), verdict);
    }
    const SignatureIds ids = ReadSignatureIds(message.signatureValue);
    const std::string value = std::string(state.keepLeadingSpace ? " " : "") +
                              BuildAuthResults(gConfig->authservId, verdict, message.isSigned, ids);
    if (smfi_insheader(context, 0, const_cast<char*>(kResultsField),
                       const_cast<char*>(value.c_str())) != MI_SUCCESS) {
        return PassThrough(context, queueId, "the result field could not be added");
    }
    const std::string_view name = ResultName(result);
    syslog(LOG_INFO, "%s: action=marked result=%.*s verdict=%d%s%s", queueId.c_str(),
           static_cast<int>(name.size()), name.data(), static_cast<int>(verdict),
           ids.domain.empty() ? "" : " d=", ids.domain.c_str());
    return SMFIS_CONTINUE;
}

sfsistat OnNegotiate(SMFICTX* context, unsigned long actions, unsigned long steps, unsigned long,
                     unsigned long, unsigned long* wantActions, unsigned long* wantSteps,
                     unsigned long* wantMore, unsigned long* wantReserved) {
    const unsigned long neededActions = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
    if ((actions & neededActions) != neededActions) {
        syslog(LOG_ERR, "the MTA does not let a filter add and remove header fields");
        return SMFIS_REJECT;
    }
    ConnectionState* state = EnsureState(context);
    // Header values with their leading space, so the rebuilt fields are the ones the MTA writes.
    const unsigned long wanted =
        SMFIP_HDR_LEADSPC | SMFIP_NOHELO | SMFIP_NORCPT | SMFIP_NOUNKNOWN | SMFIP_NODATA;
    *wantActions = neededActions;
    *wantSteps = steps & wanted;
    *wantMore = 0;
    *wantReserved = 0;
    state->keepLeadingSpace = (steps & SMFIP_HDR_LEADSPC) != 0;
    return SMFIS_CONTINUE;
}

sfsistat OnConnect(SMFICTX* context, char*, _SOCK_ADDR* hostAddress) {
    ConnectionState* state = EnsureState(context);
    const std::optional<std::array<uint8_t, 16>> address = ClientAddress(hostAddress);
    state->internalNetwork = address && IsInNetworks(gConfig->internalNetworks, *address);
    return SMFIS_CONTINUE;
}

sfsistat OnEnvelopeFrom(SMFICTX* context, char** arguments) {
    ConnectionState* state = EnsureState(context);
    state->message.emplace(gConfig->maxMessageSize);
    const char* user = smfi_getsymval(context, const_cast<char*>("{auth_authen}"));
    state->message->authenticated = user != nullptr && user[0] != '\0';
    if (arguments != nullptr && arguments[0] != nullptr) {
        state->message->envelopeSender = ParseEnvelopeSender(arguments[0]);
    }
    return SMFIS_CONTINUE;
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
    if (EqualNoCase(name, "From") && !message.sawFrom) {
        message.sawFrom = true;
        message.from = ParseFromField(value);
    } else if (EqualNoCase(name, "DKIM-Signature") && !message.isSigned) {
        message.isSigned = true;
        message.signatureValue = value;
    } else if (EqualNoCase(name, kResultsField)) {
        ++message.resultsFieldsSeen;
        if (ClaimsAuthservId(value, gConfig->authservId)) {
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
    const bool internal = state->internalNetwork || message.authenticated;
    const SigningKey* key =
        internal && message.from ? FindSigningKey(*gConfig, message.from->domain) : nullptr;
    const sfsistat outcome = key != nullptr ? SignMessage(context, *state, *key, queueId)
                                            : VerifyMessage(context, *state, queueId);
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

// libmilter is C: nothing may unwind into it. Running out of memory, the one exception that
// can arise, defers the message rather than losing it.
template <auto Callback>
struct Guarded;
template <typename... Args, sfsistat (*Callback)(SMFICTX*, Args...)>
struct Guarded<Callback> {
    static sfsistat Run(SMFICTX* context, Args... args) noexcept {
        try {
            return Callback(context, args...);
        } catch (...) {
            syslog(LOG_ERR, "out of memory; the message is deferred");
            return SMFIS_TEMPFAIL;
        }
    }
};

}  // namespace

bool RegisterFilter(const MilterConfig& config, std::string& error) {
    gConfig = &config;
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

}  // namespace cvdk
