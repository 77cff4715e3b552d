// header_hash_test.cpp -- the header digest's bytes.
#include "dkim/header_hash.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr std::string_view kSignature = "DKIM-Signature: v=1; bh=XYZ; b=AAAA;";

struct BytesCase {
    const char* name;
    std::string_view message;
    std::string_view headerList;
    std::string_view wantSimple;   // the bytes before the signature field, simple form
    std::string_view wantRelaxed;  // the same, relaxed form
};

constexpr std::string_view kMessage = "From: a\r\nTo: x\r\nFrom:  b \r\n\r\nbody\r\n";

const BytesCase kBytesCases[] = {
    {"one name takes the bottom field", kMessage, "from", "From:  b \r\n", "from:b\r\n"},
    {"second listing takes the next field up", kMessage, "from:from", "From:  b \r\nFrom: a\r\n",
     "from:b\r\nfrom:a\r\n"},
    {"listing more often than present adds nothing", kMessage, "from:from:from",
     "From:  b \r\nFrom: a\r\n", "from:b\r\nfrom:a\r\n"},
    {"missing name adds nothing", kMessage, "From:subject", "From:  b \r\n", "from:b\r\n"},
    {"empty entries skipped, blanks around entries ignored", kMessage,
     " to ::\r\n from:", "To: x\r\nFrom:  b \r\n", "to:x\r\nfrom:b\r\n"},
    {"names differing in case count together", kMessage, "FROM:from", "From:  b \r\nFrom: a\r\n",
     "from:b\r\nfrom:a\r\n"},
    {"list order, not block order", kMessage, "to:from:to", "To: x\r\nFrom:  b \r\n",
     "to:x\r\nfrom:b\r\n"},
    {"an entry that is no field name spoils the list", kMessage, "from:fr om", "", ""},
    {"folded fields with their folds", "To: a\r\n b\r\nCc: c\r\nTo: d\r\n\te\r\n\r\n", "to:cc:to",
     "To: d\r\n\te\r\nCc: c\r\nTo: a\r\n b\r\n", "to:d e\r\ncc:c\r\nto:a b\r\n"},
    {"a continuation line is no field", "Subject: s\r\n to: hidden\r\nTo: t\r\n\r\n", "to:subject",
     "To: t\r\nSubject: s\r\n to: hidden\r\n", "to:t\r\nsubject:s to: hidden\r\n"},
    {"to does not take Reply-To", "Reply-To: r\r\nTo: t\r\n\r\n", "to:reply-to",
     "To: t\r\nReply-To: r\r\n", "to:t\r\nreply-to:r\r\n"},
    {"blanks before the colon: still the field of that name", "To : a\r\nTo: b\r\n\r\n", "to:to",
     "To: b\r\nTo : a\r\n", "to:b\r\nto:a\r\n"},
    {"a bare CR is signed with the rest of its line", "Subject: ok\rX: bad\r\n\r\n", "subject",
     "Subject: ok\rX: bad\r\n", "subject:ok\rX: bad\r\n"},
    {"a field after a bare LF is no field", "X: 1\nTo: b\r\n\r\n", "to:x", "X: 1\nTo: b\r\n",
     "x:1\nTo: b\r\n"},
    {"a DKIM-Signature field is selected like any other",
     "DKIM-Signature: v=1; b=x\r\nFrom: a\r\n\r\n", "from:dkim-signature",
     "From: a\r\nDKIM-Signature: v=1; b=x\r\n", "from:a\r\ndkim-signature:v=1; b=x\r\n"},
    {"fields after the empty line are body", "A: 1\r\n\r\nA: 2\r\n", "a:a", "A: 1\r\n", "a:1\r\n"},
    {"no empty line: the last field runs to the end", "A: 1\r\n 2", "a", "A: 1\r\n 2\r\n",
     "a:1 2\r\n"},
    {"empty list", kMessage, "", "", ""},
};

TEST(SignedHeaderBytes, TakesListedFieldsFromTheBottomInEitherForm) {
    for (const BytesCase& c : kBytesCases) {
        SCOPED_TRACE(c.name);
        const HeaderBlock block = ReadHeaderBlock(c.message);
        EXPECT_EQ(SignedHeaderBytes(c.message, block, c.headerList, kSignature, false),
                  std::string(c.wantSimple) + "DKIM-Signature: v=1; bh=XYZ; b=;");
        EXPECT_EQ(SignedHeaderBytes(c.message, block, c.headerList, kSignature, true),
                  std::string(c.wantRelaxed) + "dkim-signature:v=1; bh=XYZ; b=;");
    }
}

struct SignatureCase {
    const char* name;
    std::string_view field;
    std::string_view wantSimple;
    std::string_view wantRelaxed;
};

const SignatureCase kSignatureCases[] = {
    {"b= value cut out", "DKIM-Signature: v=1; bh=XYZ; b=AAAA BBBB;",
     "DKIM-Signature: v=1; bh=XYZ; b=;", "dkim-signature:v=1; bh=XYZ; b=;"},
    {"folded value cut out with its folds", "DKIM-Signature: v=1;\r\n bh=XYZ;\r\n b=AAAA\r\n BBBB;",
     "DKIM-Signature: v=1;\r\n bh=XYZ;\r\n b=;", "dkim-signature:v=1; bh=XYZ; b=;"},
    {"the white space around the value goes with it", "DKIM-Signature: a=1; b= AAAA ;",
     "DKIM-Signature: a=1; b=;", "dkim-signature:a=1; b=;"},
    {"a fold right after b= goes too", "DKIM-Signature: a=1; b=\r\n AAAA;\r\n",
     "DKIM-Signature: a=1; b=;\r\n", "dkim-signature:a=1; b=;"},
    {"value at the end without ';'", "DKIM-Signature: x=1; b=AAAA",
     "DKIM-Signature: x=1; b=", "dkim-signature:x=1; b="},
    {"a name ending in b is another tag", "DKIM-Signature: xb=abc; b=AAAA; bh=XYZ",
     "DKIM-Signature: xb=abc; b=; bh=XYZ", "dkim-signature:xb=abc; b=; bh=XYZ"},
    {"tags after b= stay", "DKIM-Signature: b=AA; x=1", "DKIM-Signature: b=; x=1",
     "dkim-signature:b=; x=1"},
    {"blanks before the colon", "DKIM-Signature : b=AA",
     "DKIM-Signature : b=", "dkim-signature:b="},
    {"no b= tag: the field as it is", "DKIM-Signature: v=1", "DKIM-Signature: v=1",
     "dkim-signature:v=1"},
};

TEST(SignedHeaderBytes, EndsWithTheSignatureFieldWithoutItsBValue) {
    const HeaderBlock none;
    for (const SignatureCase& c : kSignatureCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignedHeaderBytes("", none, "", c.field, false), c.wantSimple);
        EXPECT_EQ(SignedHeaderBytes("", none, "", c.field, true), c.wantRelaxed);
    }
}

TEST(SignedHeaderBytes, LongListOverManyFields) {
    // 20,000 fields listed bottom-up, every name twice (the second listing finds no second
    // field), plus 10,000 names the block lacks: indexed once, not searched per name.
    std::string message;
    std::string list;
    std::string want;
    for (int i = 0; i < 20000; ++i) {
        message += "F" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    }
    message += "\r\n";
    for (int i = 19999; i >= 0; --i) {
        list += "F" + std::to_string(i) + ":f" + std::to_string(i) + ":";
        want += "f" + std::to_string(i) + ":v" + std::to_string(i) + "\r\n";
    }
    for (int i = 0; i < 10000; ++i) {
        list += "g" + std::to_string(i) + ":";
    }
    want += "dkim-signature:b=";
    EXPECT_EQ(
        SignedHeaderBytes(message, ReadHeaderBlock(message), list, "DKIM-Signature: b=x", true),
        want);
}

}  // namespace
}  // namespace cvdk
