// default_headers_test.cpp -- the h= list chosen from a message's own fields.
#include "dkim/default_headers.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

struct ListCase {
    const char* name;
    std::string_view message;
    std::string_view wantList;
};

const ListCase kListCases[] = {
    {"X-Mailer skipped", "From: a\r\nTo: b\r\nX-Mailer: m\r\nSubject: c\r\n\r\nbody",
     "From:To:Subject"},
    {"names in lower case stay so", "from:a\r\nto:b\r\nsubject:c", "from:to:subject"},
    {"repeated field listed once per occurrence", "To: a\r\nCc: b\r\nTo: c", "To:Cc:To"},
    {"names copied as written", "FROM: a\r\nsubject: b", "FROM:subject"},
    {"continuation line holding a colon", "Subject: a\r\n\tb: c", "Subject"},
    {"line without colon and line starting with a colon", "no colon here\r\n: x\r\nDate: d",
     "Date"},
    {"empty block", "", ""},
    {"no listed field", "Received: x\r\nX-Foo: y", ""},
    {"List-Unsubscribe-Post and List-Unsubscribe each match themselves",
     "List-Unsubscribe-Post: a\r\nList-Unsubscribe: b", "List-Unsubscribe-Post:List-Unsubscribe"},
    {"longer and shorter names than listed ones", "List-Unsubscribe-Posting: a\r\nList-Unsub: b",
     ""},
    {"blanks before the colon are no part of the name", "From : a\r\n From: b\r\n\tTo: c", "From"},
    {"a bare LF does not begin a field", "Message-ID: <x>\nDate: d", "Message-ID"},
    {"fields after the empty line are body", "Date: d\r\n\r\nTo: t", "Date"},
    {"trace fields and signatures left out",
     "Return-Path: <a>\r\nDKIM-Signature: v=1\r\nReceived: r\r\nFrom: f", "From"},
    {"only the text before the first colon is the name", "Subject: Re: To: x", "Subject"},
    {"message order, not table order", "Date: d\r\nTo: t\r\nFrom: f", "Date:To:From"},
    {"every one of the 29 names",
     "From: 1\r\nSender: 2\r\nReply-To: 3\r\nSubject: 4\r\nDate: 5\r\nMessage-ID: 6\r\n"
     "To: 7\r\nCc: 8\r\nMIME-Version: 9\r\nContent-Type: 10\r\n"
     "Content-Transfer-Encoding: 11\r\nContent-ID: 12\r\nContent-Description: 13\r\n"
     "Resent-Date: 14\r\nResent-From: 15\r\nResent-Sender: 16\r\nResent-To: 17\r\n"
     "Resent-Cc: 18\r\nResent-Message-ID: 19\r\nIn-Reply-To: 20\r\nReferences: 21\r\n"
     "List-Id: 22\r\nList-Help: 23\r\nList-Unsubscribe: 24\r\nList-Unsubscribe-Post: 25\r\n"
     "List-Subscribe: 26\r\nList-Post: 27\r\nList-Owner: 28\r\nList-Archive: 29",
     "From:Sender:Reply-To:Subject:Date:Message-ID:To:Cc:MIME-Version:Content-Type:"
     "Content-Transfer-Encoding:Content-ID:Content-Description:Resent-Date:Resent-From:"
     "Resent-Sender:Resent-To:Resent-Cc:Resent-Message-ID:In-Reply-To:References:List-Id:"
     "List-Help:List-Unsubscribe:List-Unsubscribe-Post:List-Subscribe:List-Post:List-Owner:"
     "List-Archive"},
    {"mixed case of every kind", "mime-VERSION: 1.0\r\ncONTENT-tYPE: text/plain",
     "mime-VERSION:cONTENT-tYPE"},
};

TEST(BuildDefaultHeaderList, ListsTableFieldsInMessageOrder) {
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildDefaultHeaderList(ReadHeaderBlock(c.message), false), c.wantList);
    }
}

TEST(BuildDefaultHeaderList, LowersNamesForTheRelaxedForm) {
    EXPECT_EQ(
        BuildDefaultHeaderList(ReadHeaderBlock("FROM: a\r\nX-A: 1\r\nSubject : b\r\n\r\n"), true),
        "from:subject");
}

}  // namespace
}  // namespace cvdk
