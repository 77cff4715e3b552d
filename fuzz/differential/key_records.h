// key_records.h -- the key records both verifiers answer from, made from one key.
#pragma once

#include <string>
#include <vector>

namespace cvdk::fuzz {

// One TXT record: its owner name without the final dot, and its text.
struct KeyRecord {
    std::string name;  // "sel._domainkey.bank.example"
    std::string text;  // "v=DKIM1; k=rsa; p=..."
};

// The records of the public half of the private key in pemPath, under every selector and domain
// the seeds and the mutator use (sel and sel2 of bank.example, sel of attacker.example). Empty
// when the key cannot be read.
std::vector<KeyRecord> MakeKeyRecords(const std::string& pemPath);

// Writes records as a master-format zone file (absolute names, text split into strings of at
// most 255 bytes) to path; false when it cannot be written.
bool WriteZoneFile(const std::vector<KeyRecord>& records, const std::string& path);

// Writes records as "NAME TEXT" lines, the form differential_peer.py reads; false on failure.
bool WriteRecordLines(const std::vector<KeyRecord>& records, const std::string& path);

}  // namespace cvdk::fuzz
