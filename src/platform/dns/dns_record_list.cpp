// dns_record_list.cpp -- turns ldns records into the DNS client's DNS_RECORD list and back to free.
#include "platform/dns/dns_record_list.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns/ldns_handles.h"

namespace cvdk {
namespace {

// The parts of one record that are copied into its block.
struct RecordText {
    std::string owner;
    std::string aliasTarget;            // CNAME only
    std::vector<std::string_view> txt;  // TXT only: each character string's bytes
};

bool IsPlainLabelByte(uint8_t byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
}

// A name as the DNS client spells it: "mail.example.org", the root alone as ".".
std::string PresentName(const ldns_rdf* name) {
    // Names of letters, digits, '-' and '_' only (nearly all of them) read straight from the wire
    // form; any other byte takes ldns's presentation with its escapes.
    const uint8_t* wire = ldns_rdf_data(name);
    const size_t size = ldns_rdf_size(name);
    std::string plain;
    bool isPlain = ldns_rdf_get_type(name) == LDNS_RDF_TYPE_DNAME && size > 0;
    for (size_t at = 0; isPlain && wire[at] != 0;) {
        const size_t length = wire[at];
        if (at + 1 + length >= size) {
            isPlain = false;
            break;
        }
        if (!plain.empty()) {
            plain += '.';
        }
        for (size_t i = at + 1; i <= at + length; ++i) {
            isPlain = isPlain && IsPlainLabelByte(wire[i]);
        }
        plain.append(reinterpret_cast<const char*>(wire + at + 1), length);
        at += 1 + length;
    }
    if (isPlain) {
        return plain.empty() ? std::string(".") : plain;
    }
    LdnsCharText text(ldns_rdf2str(name));
    if (!text) {
        throw std::bad_alloc();
    }
    std::string spelled(text.get());
    if (spelled.size() > 1 && spelled.back() == '.') {
        spelled.pop_back();
    }
    return spelled;
}

// A character-string rdf is a length byte followed by that many bytes; its presentation form
// would add quotes and escapes, so the bytes are taken from the wire form.
std::string_view CharacterString(const ldns_rdf* field) {
    const uint8_t* data = ldns_rdf_data(field);
    size_t size = ldns_rdf_size(field);
    if (ldns_rdf_get_type(field) != LDNS_RDF_TYPE_STR || size == 0 || data[0] + 1u > size) {
        return {};
    }
    return {reinterpret_cast<const char*>(data + 1), data[0]};
}

RecordText ReadRecord(const ldns_rr* record) {
    RecordText text{PresentName(ldns_rr_owner(record)), {}, {}};
    if (ldns_rr_get_type(record) == LDNS_RR_TYPE_CNAME && ldns_rr_rd_count(record) == 1) {
        text.aliasTarget = PresentName(ldns_rr_rdf(record, 0));
    } else if (ldns_rr_get_type(record) == LDNS_RR_TYPE_TXT) {
        for (size_t i = 0; i < ldns_rr_rd_count(record); ++i) {
            text.txt.push_back(CharacterString(ldns_rr_rdf(record, i)));
        }
    }
    return text;
}

char* CopyInto(char*& cursor, std::string_view text) {
    char* start = cursor;
    std::memcpy(cursor, text.data(), text.size());
    cursor[text.size()] = '\0';
    cursor += text.size() + 1;
    return start;
}

// One block per record: the record, its string pointers, then the characters they point to, so
// that releasing a record is one free().
DNS_RECORD* AllocateRecord(const ldns_rr* record) {
    const RecordText text = ReadRecord(record);
    const bool isAlias = ldns_rr_get_type(record) == LDNS_RR_TYPE_CNAME;
    size_t size = sizeof(DNS_RECORD) + text.txt.size() * sizeof(char*) + text.owner.size() + 1;
    size += isAlias ? text.aliasTarget.size() + 1 : 0;
    for (std::string_view piece : text.txt) {
        size += piece.size() + 1;
    }
    auto* entry = static_cast<DNS_RECORD*>(std::calloc(1, size));
    if (!entry) {
        return nullptr;
    }
    auto** strings = reinterpret_cast<char**>(entry + 1);
    char* cursor = reinterpret_cast<char*>(strings + text.txt.size());
    entry->pName = CopyInto(cursor, text.owner);
    entry->wType = ldns_rr_get_type(record);
    entry->dwTtl = ldns_rr_ttl(record);
    if (isAlias) {
        entry->Data.CNAME.pNameHost = CopyInto(cursor, text.aliasTarget);
        entry->wDataLength = sizeof(DNS_PTR_DATAA);
    } else if (entry->wType == DNS_TYPE_TEXT) {
        entry->Data.TXT.dwStringCount = static_cast<uint32_t>(text.txt.size());
        entry->Data.TXT.pStringArray = strings;
        for (size_t i = 0; i < text.txt.size(); ++i) {
            strings[i] = CopyInto(cursor, text.txt[i]);
        }
        entry->wDataLength = static_cast<uint16_t>(sizeof(DNS_TXT_DATAA));
    }
    return entry;
}

}  // namespace

DNS_RECORD* BuildRecordList(const ldns_rr_list* records) {
    // Owned until complete, so that a failure part-way (or std::bad_alloc) leaves nothing behind.
    std::unique_ptr<DNS_RECORD, Releaser<&FreeRecordList>> head;
    DNS_RECORD* last = nullptr;
    for (size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        DNS_RECORD* entry = AllocateRecord(ldns_rr_list_rr(records, i));
        if (!entry) {
            return nullptr;
        }
        if (last) {
            last->pNext = entry;
        } else {
            head.reset(entry);
        }
        last = entry;
    }
    return head.release();
}

void FreeRecordList(DNS_RECORD* records) {
    while (records) {
        DNS_RECORD* next = records->pNext;
        std::free(records);
        records = next;
    }
}

}  // namespace cvdk
