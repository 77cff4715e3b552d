// opendkim_peer.h -- libopendkim as a signer and verifier we did not write, for the attack rows.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cvdk::reliability {

// libopendkim through its public C interface, its key lookups answered from a table of records
// (name "sel._domainkey.example.org" to record text) instead of DNS. One at a time per process.
class Opendkim {
public:
    explicit Opendkim(std::map<std::string, std::string> records);
    ~Opendkim();
    Opendkim(const Opendkim&) = delete;
    Opendkim& operator=(const Opendkim&) = delete;

    // The DKIM-Signature field (name, value, final CR LF) the library makes for message with
    // the PEM key, under the given forms and rsa-sha256 (rsa-sha1 when !sha256), signing the
    // library's default fields.
    std::string Sign(const std::string& message, const std::string& keyPem,
                     const std::string& domain, const std::string& selector, bool headerRelaxed,
                     bool bodyRelaxed, bool sha256 = true) const;

    // The d= of every signature of message that the library verifies, top to bottom.
    std::vector<std::string> PassingDomains(const std::string& message) const;

private:
    struct Library;
    Library* library_;
};

}  // namespace cvdk::reliability
