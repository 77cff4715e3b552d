// opendkim_peer.cpp -- libopendkim as a signer and verifier we did not write, for the attack rows.
#include "opendkim_peer.h"

#include <cstring>
#include <stdexcept>

// The library's header is C99 and uses _Bool, which C++ spells bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

namespace cvdk::reliability {
namespace {

// The records of the one Opendkim alive; the library's key hook has no room for a pointer.
const std::map<std::string, std::string>* gRecords = nullptr;

DKIM_CBSTAT LookupKey(DKIM*, DKIM_SIGINFO* signature, u_char* buffer, size_t capacity) {
    const std::string name = std::string(reinterpret_cast<char*>(dkim_sig_getselector(signature))) +
                             "._domainkey." +
                             reinterpret_cast<char*>(dkim_sig_getdomain(signature));
    const auto record = gRecords->find(name);
    if (record == gRecords->end()) {
        return DKIM_CBSTAT_NOTFOUND;
    }
    if (record->second.size() + 1 > capacity) {
        return DKIM_CBSTAT_ERROR;
    }
    std::memcpy(buffer, record->second.c_str(), record->second.size() + 1);
    return DKIM_CBSTAT_CONTINUE;
}

const unsigned char* Bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.c_str());
}

// Feeds the whole message and ends it; the status of the end of message.
DKIM_STAT Feed(DKIM* handle, const std::string& message) {
    dkim_chunk(handle, const_cast<u_char*>(Bytes(message)), message.size());
    dkim_chunk(handle, nullptr, 0);
    return dkim_eom(handle, nullptr);
}

}  // namespace

struct Opendkim::Library {
    DKIM_LIB* handle;
    std::map<std::string, std::string> records;
};

Opendkim::Opendkim(std::map<std::string, std::string> records)
    : library_(new Library{dkim_init(nullptr, nullptr), std::move(records)}) {
    if (library_->handle == nullptr) {
        delete library_;
        throw std::runtime_error("dkim_init failed");
    }
    gRecords = &library_->records;
    dkim_set_key_lookup(library_->handle, &LookupKey);
}

Opendkim::~Opendkim() {
    gRecords = nullptr;
    dkim_close(library_->handle);
    delete library_;
}

std::string Opendkim::Sign(const std::string& message, const std::string& keyPem,
                           const std::string& domain, const std::string& selector,
                           bool headerRelaxed, bool bodyRelaxed, bool sha256) const {
    DKIM_STAT status = DKIM_STAT_OK;
    std::string key = keyPem;  // the library takes the key text as writable bytes
    DKIM* handle = dkim_sign(library_->handle, Bytes("attack"), nullptr,
                             reinterpret_cast<dkim_sigkey_t>(key.data()), Bytes(selector),
                             Bytes(domain), headerRelaxed ? DKIM_CANON_RELAXED : DKIM_CANON_SIMPLE,
                             bodyRelaxed ? DKIM_CANON_RELAXED : DKIM_CANON_SIMPLE,
                             sha256 ? DKIM_SIGN_RSASHA256 : DKIM_SIGN_RSASHA1, -1, &status);
    if (handle == nullptr) {
        throw std::runtime_error("dkim_sign failed");
    }
    u_char* value = nullptr;
    size_t length = 0;
    const bool made = Feed(handle, message) == DKIM_STAT_OK &&
                      dkim_getsighdr_d(handle, std::strlen(DKIM_SIGNHEADER ": "), &value,
                                       &length) == DKIM_STAT_OK;
    std::string field;
    if (made) {
        field = std::string(DKIM_SIGNHEADER ": ") +
                std::string(reinterpret_cast<char*>(value), length) + "\r\n";
    }
    dkim_free(handle);
    if (!made) {
        throw std::runtime_error("libopendkim could not sign");
    }
    // The library folds with LF alone; a message carries CR LF.
    std::string crlf;
    for (const char byte : field) {
        if (byte == '\n' && (crlf.empty() || crlf.back() != '\r')) {
            crlf += '\r';
        }
        crlf += byte;
    }
    return crlf;
}

std::vector<std::string> Opendkim::PassingDomains(const std::string& message) const {
    DKIM_STAT status = DKIM_STAT_OK;
    DKIM* handle = dkim_verify(library_->handle, Bytes("attack"), nullptr, &status);
    if (handle == nullptr) {
        throw std::runtime_error("dkim_verify failed");
    }
    Feed(handle, message);
    std::vector<std::string> passing;
    DKIM_SIGINFO** signatures = nullptr;
    int count = 0;
    if (dkim_getsiglist(handle, &signatures, &count) == DKIM_STAT_OK) {
        for (int index = 0; index < count; ++index) {
            if (DKIM_SIG_CHECK(signatures[index])) {
                passing.emplace_back(
                    reinterpret_cast<char*>(dkim_sig_getdomain(signatures[index])));
            }
        }
    }
    dkim_free(handle);
    return passing;
}

}  // namespace cvdk::reliability
