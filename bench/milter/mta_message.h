// mta_message.h -- a message as the load driver hands it to a milter, and as the MTA would
// deliver it after the milter's changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvdk::bench {

struct HeaderField {
    std::string name;
    // After the colon, as received (leading space kept), folded lines joined by LF as Postfix
    // keeps them.
    std::string value;
};

struct MtaMessage {
    std::vector<HeaderField> fields;
    std::string body;  // CR LF line ends, as Postfix hands the body to a milter
};

// One change a milter asked for at the end of the message: SMFIR_ADDHEADER, SMFIR_INSHEADER or
// SMFIR_CHGHEADER with its field, or any other modification by its code alone.
struct MilterChange {
    char code = 0;
    uint32_t index = 0;  // SMFIR_INSHEADER: the position; SMFIR_CHGHEADER: the nth field of name
    std::string name;
    std::string value;
};

// Splits a CR LF message file into its header fields and body; throws std::runtime_error when
// it cannot be read or has no header block.
MtaMessage ReadMtaMessage(const std::string& path);

// The message as the MTA writes it after changes: inserted fields at their position, added
// fields after the last, changed fields replaced (removed when the new value is empty), and the
// milter's LF line breaks in values written as CR LF. leadingSpace says the milter's values
// carry their own space after the colon (SMFIP_HDR_LEADSPC).
std::string DeliveredText(const MtaMessage& message, const std::vector<MilterChange>& changes,
                          bool leadingSpace);

}  // namespace cvdk::bench
