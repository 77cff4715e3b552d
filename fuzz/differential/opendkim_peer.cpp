// opendkim_peer.cpp -- libopendkim's verdict on every signature of a message, keys from a table.
#include "differential/opendkim_peer.h"

#include <cstring>
#include <map>

// The library's header is C99 and uses _Bool, which C++ spells bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

namespace cvdk::fuzz {
namespace {

DKIM_LIB* gLibrary = nullptr;
std::map<std::string, std::string> gRecords;

std::string Text(const unsigned char* text) {
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// DNS names compare without case, as the zone file our side reads answers them.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

DKIM_CBSTAT LookupKey(DKIM*, DKIM_SIGINFO* signature, u_char* buffer, size_t capacity) {
    const auto record =
        gRecords.find(LowerAscii(Text(dkim_sig_getselector(signature)) + "._domainkey." +
                                 Text(dkim_sig_getdomain(signature))));
    if (record == gRecords.end()) {
        return DKIM_CBSTAT_NOTFOUND;
    }
    if (record->second.size() + 1 > capacity) {
        return DKIM_CBSTAT_ERROR;
    }
    std::memcpy(buffer, record->second.c_str(), record->second.size() + 1);
    return DKIM_CBSTAT_CONTINUE;
}

std::string WithoutFoldingBlanks(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    return text;
}

PeerSignature Judged(DKIM_SIGINFO* signature) {
    PeerSignature judged;
    judged.domain = Text(dkim_sig_getdomain(signature));
    judged.selector = Text(dkim_sig_getselector(signature));
    static unsigned char kSignatureTag[] = "b";
    judged.signature =
        WithoutFoldingBlanks(Text(dkim_sig_gettagvalue(signature, false, kSignatureTag)));
    judged.passed = DKIM_SIG_CHECK(signature);
    if (!judged.passed) {
        const char* words = dkim_sig_geterrorstr(dkim_sig_geterror(signature));
        judged.reason = words != nullptr ? words : "body hash differs";
    }
    return judged;
}

}  // namespace

bool StartOpendkim(const std::vector<KeyRecord>& records) {
    for (const KeyRecord& record : records) {
        gRecords[LowerAscii(record.name)] = record.text;
    }
    gLibrary = dkim_init(nullptr, nullptr);
    if (gLibrary == nullptr) {
        return false;
    }
    // By default one unreadable DKIM-Signature field makes the library drop the whole message,
    // the signatures that verify with it; asked for handles of bad signatures, it judges each.
    unsigned int flags = DKIM_LIBFLAGS_BADSIGHANDLES;
    return dkim_options(gLibrary, DKIM_OP_SETOPT, DKIM_OPTS_FLAGS, &flags, sizeof flags) ==
               DKIM_STAT_OK &&
           dkim_set_key_lookup(gLibrary, &LookupKey) == DKIM_STAT_OK;
}

PeerVerdict VerifyWithOpendkim(std::string_view message) {
    PeerVerdict verdict;
    DKIM_STAT status = DKIM_STAT_OK;
    static const unsigned char kJobId[] = "differential";
    DKIM* handle = dkim_verify(gLibrary, kJobId, nullptr, &status);
    if (handle == nullptr) {
        verdict.refusal = "no handle";
        return verdict;
    }
    // The library reads the text and never writes it; its interface takes it unqualified.
    std::string copy(message);
    status = dkim_chunk(handle, reinterpret_cast<u_char*>(copy.data()), copy.size());
    if (status == DKIM_STAT_OK) {
        status = dkim_chunk(handle, nullptr, 0);
    }
    if (status == DKIM_STAT_OK) {
        status = dkim_eom(handle, nullptr);
    }
    // A message whose signatures all fail ends in a failed status too; only one without a list
    // of signatures was refused as a whole.
    DKIM_SIGINFO** signatures = nullptr;
    int count = 0;
    if (dkim_getsiglist(handle, &signatures, &count) == DKIM_STAT_OK && count > 0) {
        for (int index = 0; index < count; ++index) {
            verdict.signatures.push_back(Judged(signatures[index]));
        }
    } else if (status != DKIM_STAT_OK && status != DKIM_STAT_NOSIG) {
        const char* words = dkim_geterror(handle);
        verdict.refusal = std::string(dkim_getresultstr(status)) +
                          (words != nullptr && *words != '\0' ? std::string(": ") + words : "");
    }
    dkim_free(handle);
    return verdict;
}

}  // namespace cvdk::fuzz
