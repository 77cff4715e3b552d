// signed_headers_test.cpp -- the h= list of sign-headers: the listed fields a message holds.
#include "signed_headers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr const char* kMessage =
    "Received: from mx.example.net\r\n"
    "From: Alice <alice@example.org>\r\n"
    "To: bob@example.net\r\n"
    "Subject: first\r\n"
    "X-Mailer: a mail program\r\n"
    "subject: second\r\n"
    "Date: Mon, 4 Jan 2027 00:00:00 +0000\r\n"
    "\r\n"
    "Hello\r\n";

struct ListCase {
    const char* name;
    std::vector<std::string> names;
    bool lowerCase;
    const char* want;
};
const ListCase kListCases[] = {
    {"message order, not the list's", {"Date", "From", "To"}, false, "From:To:Date"},
    {"a name the message holds twice, twice", {"From", "Subject"}, false, "From:Subject:subject"},
    {"lower case for relaxed headers", {"FROM", "subject"}, true, "from:subject:subject"},
    {"a listed field the message lacks is left out", {"From", "Reply-To", "Cc"}, false, "From"},
    {"a field outside the default list, when listed", {"From", "X-Mailer"}, false, "From:X-Mailer"},
    {"no prefix matches", {"From", "Subj", "X-"}, false, "From"},
};

TEST(SignedHeaderList, ListsTheNamedFieldsInMessageOrder) {
    const HeaderBlock block = ReadHeaderBlock(kMessage);
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignedHeaderList(block, c.names, c.lowerCase), c.want);
    }
}

}  // namespace
}  // namespace cvdk
