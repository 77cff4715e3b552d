// signature_parse_test.cpp -- tests of signature_parse.cpp.
#include "dkim/signature_parse.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "dkim/options.h"

namespace cvdk {
namespace {

struct TagCase {
    const char* name;
    const char* header;
    const char* tagName;
    int32_t wantResult;
    const char* wantValue;
};

const TagCase kTagCases[] = {
    {"after the field name", "DKIM-Signature: v=1; a=rsa-sha256", "a", 1, "rsa-sha256"},
    {"field name in another case", "dkim-signature:v=1; d=example.com", "d", 1, "example.com"},
    {"without the field name", "v=1; s=sel", "s", 1, "sel"},
    {"tag names are case significant", "V=1; D=Example.com; d=x.example", "d", 1, "x.example"},
    {"an upper-case name is another tag", "V=1; D=Example.com", "d", 0, ""},
    {"blank between name and = (RFC 6376 3.2)", "v=1; d =example.com", "d", 1, "example.com"},
    {"folding around the name", "v=1;\r\n\t d\t\r\n =x.example", "d", 1, "x.example"},
    {"bh when only b precedes it", "b=abc; bh=xyz=", "bh", 1, "xyz="},
    {"b when only bh precedes it", "bh=xyz=; b=abc==", "b", 1, "abc=="},
    {"key inside a value is not a tag", "h=from:x=1; x=2", "x", 1, "2"},
    {"blanks removed from the value", "b= ab\r\n\tcd ef ;s=x", "b", 1, "abcdef"},
    {"tabs and folding before a tag", "v=1;\r\n\t\ts=sel", "s", 1, "sel"},
    {"first occurrence counts", "d=a.example; d=b.example", "d", 1, "a.example"},
    {"empty value is present", "v=1; d=; s=x", "d", 1, ""},
    {"absent tag", "v=1; a=rsa-sha1", "s", 0, ""},
    {"text ending in ;", "v=1;", "d", 0, ""},
    {"text ending in ; and blanks", "v=1; \r\n ", "d", 0, ""},
    {"no tags at all", "DKIM-Signature:", "v", 0, ""},
};

TEST(GetSignatureTag, FindsTagsOnlyAtTheirStart) {
    for (const TagCase& c : kTagCases) {
        SCOPED_TRACE(c.name);
        std::string value = "untouched";
        EXPECT_EQ(GetSignatureTag(c.header, c.tagName, &value), c.wantResult);
        EXPECT_EQ(value, c.wantValue);
    }
}

struct Record {
    const char* domain;
    const char* selector;
    const char* signature;
    int32_t bodyRelaxed;
    int32_t headerRelaxed;
    int32_t useSha256;
    const char* bodyHash;
    const char* headerList;
    const char* identity;
    int32_t bodyLength;
};

void ExpectRecord(const DKIM_OPTIONS& got, const Record& want) {
    EXPECT_STREQ(got.domain, want.domain);
    EXPECT_STREQ(got.selector, want.selector);
    EXPECT_STREQ(got.signature, want.signature);
    EXPECT_EQ(got.bodyRelaxed, want.bodyRelaxed);
    EXPECT_EQ(got.headerRelaxed, want.headerRelaxed);
    EXPECT_EQ(got.useSha256, want.useSha256);
    EXPECT_STREQ(got.bodyHash, want.bodyHash);
    EXPECT_STREQ(got.headerList, want.headerList);
    EXPECT_STREQ(got.identity, want.identity);
    EXPECT_EQ(got.bodyLength, want.bodyLength);
}

struct AcceptCase {
    const char* name;
    const char* header;
    Record want;
};

// The record of the one-line and the folded header below.
constexpr Record kRelaxedSha256 = {
    "example.com",  "sel", "c2lnbmF0dXJl", 1, 1, 1, "Ym9keQ==", "From:To:Subject",
    "@example.com", -1};

const AcceptCase kAcceptCases[] = {
    {"one line",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=sel; "
     "h=From:To:Subject; bh=Ym9keQ==; b=c2lnbmF0dXJl",
     kRelaxedSha256},
    {"folded over several lines",
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n\td=example.com; s=sel;\r\n "
     "h=From:To:\r\n\tSubject; bh=Ym9k\r\n eQ==;\r\n\tb=c2ln bmF0\r\n\t dXJl",
     kRelaxedSha256},
    {"rsa-sha1, a domain in upper case",
     "v=1; a=rsa-sha1; d=Example.com; s=sel; h=From; bh=aGFzaA==; b=c2ln",
     {"Example.com", "sel", "c2ln", 0, 0, 0, "aGFzaA==", "From", "@Example.com", -1}},
    {"an upper-case C= is a tag of its own: simple/simple",
     "v=1; a=rsa-sha256; C=relaxed/relaxed; d=e.x; s=s; h=from; bh=h; b=b",
     {"e.x", "s", "b", 0, 0, 1, "h", "from", "@e.x", -1}},
    {"c=relaxed/simple",
     "v=1; a=rsa-sha256; c=relaxed/simple; d=e.x; s=s; h=from; bh=h; b=b",
     {"e.x", "s", "b", 0, 1, 1, "h", "from", "@e.x", -1}},
    {"c=relaxed alone",
     "v=1; a=rsa-sha256; c=relaxed; d=e.x; s=s; h=from; bh=h; b=b",
     {"e.x", "s", "b", 0, 1, 1, "h", "from", "@e.x", -1}},
    {"c=simple/relaxed",
     "v=1; a=rsa-sha256; c=simple/relaxed; d=e.x; s=s; h=from; bh=h; b=b",
     {"e.x", "s", "b", 1, 0, 1, "h", "from", "@e.x", -1}},
    {"c=simple/simple",
     "v=1; a=rsa-sha256; c=simple/simple; d=e.x; s=s; h=from; bh=h; b=b",
     {"e.x", "s", "b", 0, 0, 1, "h", "from", "@e.x", -1}},
    {"c=simple alone",
     "v=1; a=rsa-sha256; c=simple; d=e.x; s=s; h=from; bh=h; b=b",
     {"e.x", "s", "b", 0, 0, 1, "h", "from", "@e.x", -1}},
    {"l=0",
     "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; l=0",
     {"e.x", "s", "b", 0, 0, 1, "h", "from", "@e.x", 0}},
    {"l=1234",
     "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; l=1234",
     {"e.x", "s", "b", 0, 0, 1, "h", "from", "@e.x", 1234}},
    {"l at the top of the range",
     "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; l=2147483647",
     {"e.x", "s", "b", 0, 0, 1, "h", "from", "@e.x", INT32_MAX}},
    {"l above the range saturates",
     "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; l=99999999999999999999",
     {"e.x", "s", "b", 0, 0, 1, "h", "from", "@e.x", INT32_MAX}},
    {"i in a subdomain of d, in another case",
     "v=1; a=rsa-sha256; d=example.com; i=joe@Mail.EXAMPLE.com; s=s; h=from; bh=h; b=b",
     {"example.com", "s", "b", 0, 0, 1, "h", "from", "joe@Mail.EXAMPLE.com", -1}},
    {"i with folding white space inside, which quoted-printable ignores",
     "v=1; a=rsa-sha256; d=example.com; i=joe@exam\r\n ple.com; s=s; h=from; bh=h; b=b",
     {"example.com", "s", "b", 0, 0, 1, "h", "from", "joe@example.com", -1}},
    {"i whose @ is quoted-printable",
     "v=1; a=rsa-sha256; d=example.com; i=joe=40example.com; s=s; h=from; bh=h; b=b",
     {"example.com", "s", "b", 0, 0, 1, "h", "from", "joe=40example.com", -1}},
    {"blanks and folds around tag names",
     "v = 1 ;\r\n a\t= rsa-sha256; d =e.x; s= s; h =To:FROM:subject; bh=h; b\r\n =b",
     {"e.x", "s", "b", 0, 0, 1, "h", "To:FROM:subject", "@e.x", -1}},
    {"a selector with an underscore and digits",
     "v=1; a=rsa-sha256; d=mail-1.e.x; s=s_2024; h=from; bh=h; b=b",
     {"mail-1.e.x", "s_2024", "b", 0, 0, 1, "h", "from", "@mail-1.e.x", -1}},
    {"q= listing dns/txt among others",
     "v=1; a=rsa-sha256; q=http:dns/txt; d=e.x; s=s; h=from; bh=h; b=b",
     {"e.x", "s", "b", 0, 0, 1, "h", "from", "@e.x", -1}},
    {"padding kept, ignored tags skipped",
     "v=1; a=rsa-sha256; q=dns/txt; t=1117574938; x=1118006938; d=e.x; s=s; z=From:a|To:b; "
     "h=from:to; bh=aGFzaA==; b=c2lnbg==",
     {"e.x", "s", "c2lnbg==", 0, 0, 1, "aGFzaA==", "from:to", "@e.x", -1}},
};

TEST(ParseSignature, FillsTheRecordFromAUsableSignature) {
    for (const AcceptCase& c : kAcceptCases) {
        SCOPED_TRACE(c.name);
        DKIM_OPTIONS record{};
        EXPECT_EQ(ParseSignature(c.header, &record), 1);
        ExpectRecord(record, c.want);
        FreeOptions(&record);
    }
}

struct RejectCase {
    const char* name;
    const char* header;
};

const RejectCase kRejectCases[] = {
    {"no tags", "DKIM-Signature: "},
    {"v=01", "v=01; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b"},
    {"v=1.0", "v=1.0; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b"},
    {"no v", "a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b"},
    {"algorithm in upper case", "v=1; a=RSA-SHA256; d=e.x; s=s; h=from; bh=h; b=b"},
    {"unknown algorithm", "v=1; a=ed25519-sha256; d=e.x; s=s; h=from; bh=h; b=b"},
    {"no a", "v=1; d=e.x; s=s; h=from; bh=h; b=b"},
    {"no b", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h"},
    {"no bh", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; b=b"},
    {"no d", "v=1; a=rsa-sha256; s=s; h=from; bh=h; b=b"},
    {"no h", "v=1; a=rsa-sha256; d=e.x; s=s; bh=h; b=b"},
    {"h without from", "v=1; a=rsa-sha256; d=e.x; s=s; h=To:Subject; bh=h; b=b"},
    {"h naming only fields whose names hold from",
     "v=1; a=rsa-sha256; d=e.x; s=s; h=X-Fromage:from-x:To; bh=h; b=b"},
    {"no s", "v=1; a=rsa-sha256; d=e.x; h=from; bh=h; b=b"},
    {"i without d", "v=1; a=rsa-sha256; d=example.com; i=joe@other.org; s=s; h=from; bh=h; b=b"},
    {"i in a domain that only begins with d",
     "v=1; a=rsa-sha256; d=example.com; i=joe@example.com.evil.org; s=s; h=from; bh=h; b=b"},
    {"i ending in d without a dot before it",
     "v=1; a=rsa-sha256; d=example.com; i=joe@notexample.com; s=s; h=from; bh=h; b=b"},
    {"i holding d only in its local part",
     "v=1; a=rsa-sha256; d=example.com; i=example.com@evil.org; s=s; h=from; bh=h; b=b"},
    {"i without @", "v=1; a=rsa-sha256; d=example.com; i=example.com; s=s; h=from; bh=h; b=b"},
    {"empty d with an i tag", "v=1; a=rsa-sha256; d=; i=@; s=s; h=from; bh=h; b=b"},
    {"ends in ; and blanks before b", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; \r\n "},
    {"empty d without i", "v=1; a=rsa-sha256; d=; s=s; h=from; bh=h; b=b"},
    {"tag names in upper case", "V=1; A=rsa-sha1; D=e.x; S=sel; H=From; BH=aGFzaA==; B=c2ln"},
    {"c= that is no canonicalization",
     "v=1; a=rsa-sha256; c=foobar; d=e.x; s=s; h=from; bh=h; b=b"},
    {"c= in upper case", "v=1; a=rsa-sha256; c=Relaxed/simple; d=e.x; s=s; h=from; bh=h; b=b"},
    {"c= with more after a form",
     "v=1; a=rsa-sha256; c=simple/relaxedx; d=e.x; s=s; h=from; bh=h; b=b"},
    {"c= with a third form",
     "v=1; a=rsa-sha256; c=simple/simple/relaxed; d=e.x; s=s; h=from; bh=h; b=b"},
    {"empty l", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; l="},
    {"negative l", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; l=-7"},
    {"l with a plus sign", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; l=+15"},
    {"l with text after its digits", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; l=12abc"},
    {"l without digits", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; l=abc"},
    {"q= of another method only", "v=1; a=rsa-sha256; q=http; d=e.x; s=s; h=from; bh=h; b=b"},
    {"q= in upper case", "v=1; a=rsa-sha256; q=DNS/TXT; d=e.x; s=s; h=from; bh=h; b=b"},
    {"x= without a value", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; x=; bh=h; b=b"},
    {"t= that is no number", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; t=soon; bh=h; b=b"},
    {"a piece without =", "v=1; a=rsa-sha256; d=e.x; s=s; junk; h=from; bh=h; b=b"},
    {"a tag name that is no name", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; b h=h; b=b"},
    {"a bare CR in a value", "v=1; a=rsa-sha256; d=e.x; s=s; h=from\rto; bh=h; b=b"},
    {"an 8-bit byte in a value", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; z=\xE9; bh=h; b=b"},
    {"h with an entry that is no field name",
     "v=1; a=rsa-sha256; d=e.x; s=s; h=from:fr om; bh=h; b=b"},
};

// d= and s= name the key record: each must be a domain name a query can be made of, or the
// lookup fails in ways that read as temporary and switch the author's policy off.
const RejectCase kNameCases[] = {
    {"empty label in s", "v=1; a=rsa-sha256; d=e.x; s=a..b; h=from; bh=h; b=b"},
    {"s of a dot alone", "v=1; a=rsa-sha256; d=e.x; s=.; h=from; bh=h; b=b"},
    {"s with a final dot", "v=1; a=rsa-sha256; d=e.x; s=sel.; h=from; bh=h; b=b"},
    {"s holding another tag",
     "v=1; a=rsa-sha256; d=e.x; s=xheader.d=bank.example; h=from; bh=h; b=b"},
    {"a label of 64 bytes in d",
     "v=1; a=rsa-sha256; d=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x; "
     "s=s; "
     "h=from; bh=h; b=b"},
    {"a d longer than 253 bytes",
     "v=1; a=rsa-sha256; "
     "d=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x; s=s; h=from; bh=h; b=b"},
    {"a blank inside d", "v=1; a=rsa-sha256; d=bank .example; s=s; h=from; bh=h; b=b"},
    {"an 8-bit byte in d", "v=1; a=rsa-sha256; d=b\xE4nk.example; s=s; h=from; bh=h; b=b"},
    {"a control byte in d", "v=1; a=rsa-sha256; d=bank\x01.example; s=s; h=from; bh=h; b=b"},
    {"a label beginning with a hyphen",
     "v=1; a=rsa-sha256; d=-bank.example; s=s; h=from; bh=h; b=b"},
};

TEST(ParseSignature, RejectsNamesNoQueryCanBeMadeOf) {
    for (const RejectCase& c : kNameCases) {
        SCOPED_TRACE(c.name);
        DKIM_OPTIONS record{};
        EXPECT_EQ(ParseSignature(c.header, &record), 0);
        FreeOptions(&record);
    }
}

// Two copies of a tag leave readers free to pick different ones: the verifier could check the
// attacker's d= while a report names the bank's. Names compare without regard to case, with the
// blanks that may stand before "=".
const RejectCase kRepeatedTagCases[] = {
    {"d twice, upper case first",
     "v=1; a=rsa-sha256; D=attacker.example; d=bank.example; s=s; h=from; bh=h; b=b"},
    {"d twice, blank before the first =",
     "v=1; a=rsa-sha256; d =bank.example; d=attacker.example; s=s; h=from; bh=h; b=b"},
    {"d twice, folded", "v=1; a=rsa-sha256; d=bank.example;\r\n\td\r\n =x; s=s; h=from; bh=h; b=b"},
    {"s twice", "v=1; a=rsa-sha256; d=e.x; s=a; S=b; h=from; bh=h; b=b"},
    {"i twice", "v=1; a=rsa-sha256; d=e.x; i=@e.x; i=@sub.e.x; s=s; h=from; bh=h; b=b"},
    {"b twice", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; bh=h; b=b; b=c"},
    {"a twice", "v=1; a=rsa-sha256; a=rsa-sha1; d=e.x; s=s; h=from; bh=h; b=b"},
    {"h twice", "v=1; a=rsa-sha256; d=e.x; s=s; h=from; H=to; bh=h; b=b"},
    {"a tag that is otherwise not read",
     "v=1; a=rsa-sha256; d=e.x; s=s; h=from; t=1; t=2; bh=h; b=b"},
};

TEST(ParseSignature, RejectsRepeatedTags) {
    for (const RejectCase& c : kRepeatedTagCases) {
        SCOPED_TRACE(c.name);
        DKIM_OPTIONS record{};
        EXPECT_EQ(ParseSignature(c.header, &record), 0);
        EXPECT_EQ(record.domain, nullptr);  // refused before any value is taken
        FreeOptions(&record);
    }
}

TEST(ParseSignature, RejectsUnusableSignatures) {
    for (const RejectCase& c : kRejectCases) {
        SCOPED_TRACE(c.name);
        DKIM_OPTIONS record{};
        EXPECT_EQ(ParseSignature(c.header, &record), 0);
        // Strings filled before the failure belong to the record; the sanitizer build checks
        // that FreeOptions takes them all.
        FreeOptions(&record);
    }
}

TEST(ParseSignature, ClearsTheRecordBeforeTheFirstTag) {
    DKIM_OPTIONS record{};
    record.bodyRelaxed = 7;
    record.headerRelaxed = 7;
    record.useSha256 = 7;
    record.bodyLength = 7;
    EXPECT_EQ(ParseSignature("v=2; a=rsa-sha256", &record), 0);
    ExpectRecord(record, {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0});
}

TEST(ParseSignature, LeavesTheRecordClearedOnARejection) {
    DKIM_OPTIONS record{};
    EXPECT_EQ(ParseSignature("v=1; a=rsa-sha1; d=e.x; s=s; h=To; bh=h; b=b", &record), 0);
    ExpectRecord(record, {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0});
    EXPECT_EQ(FreeOptions(&record), 1);
}

}  // namespace
}  // namespace cvdk
