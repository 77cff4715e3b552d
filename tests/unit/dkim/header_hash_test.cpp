// header_hash_test.cpp -- the header digest's bytes.
#include "dkim/header_hash.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

struct BytesCase {
    const char* name;
    std::string_view headerBlock;
    std::string_view headerList;
    std::string_view wantFields;  // the bytes before the signature header
};

// A signature header without b=, so every row below ends with it and " b=;".
constexpr std::string_view kSignature = "dkim-signature:v=1; bh=XYZ;";
constexpr std::string_view kSignatureFed = "dkim-signature:v=1; bh=XYZ; b=;";
constexpr std::string_view kRelaxedBlock = "from:a\r\nto:x\r\nfrom:b";

const BytesCase kListCases[] = {
    {"one name takes the bottom field", kRelaxedBlock, "from", "from:b\r\n"},
    {"second listing takes the next field up", kRelaxedBlock, "from:from", "from:b\r\nfrom:a\r\n"},
    {"listing more often than present adds nothing", kRelaxedBlock, "from:from:from",
     "from:b\r\nfrom:a\r\n"},
    {"missing name adds nothing", kRelaxedBlock, "From:subject", "from:b\r\n"},
    {"empty pieces skipped", kRelaxedBlock, "to::from", "to:x\r\nfrom:b\r\n"},
    {"trailing space cut off", kRelaxedBlock, "from ", "from:b\r\n"},
    {"leading and trailing colons", kRelaxedBlock, ":from:", "from:b\r\n"},
    {"names differing in case count together", kRelaxedBlock, "FROM:from", "from:b\r\nfrom:a\r\n"},
    {"cut at the first tab", kRelaxedBlock, "from\tx", "from:b\r\n"},
    {"list order, not block order", kRelaxedBlock, "to:from:to", "to:x\r\nfrom:b\r\n"},
    {"empty list", kRelaxedBlock, "", ""},
    {"empty block", "", "from:to", ""},
};

const BytesCase kBlockCases[] = {
    {"a same-name line start after a bare LF is inside the field, not a field",
     "to:a\nto:b\r\nto:c", "to:to:to", "to:c\r\nto:a\nto:b\r\n"},
    {"a line start after a bare LF in another field is a field", "x:1\nto:b\r\nto:c", "to:to:x",
     "to:c\r\nto:b\r\nx:1\nto:b\r\n"},
    {"folded fields fed with their folds", "To: a\r\n b\r\nCc: c\r\nTo: d\r\n\te", "to:cc:to",
     "To: d\r\n\te\r\nCc: c\r\nTo: a\r\n b\r\n"},
    {"a continuation line is no field", "Subject: s\r\n to: hidden\r\nTo: t", "to:subject",
     "To: t\r\nSubject: s\r\n to: hidden\r\n"},
    {"names written in different case are one name", "FROM: a\r\nfrom: b\r\nFrom: c",
     "From:FROM:from:from", "From: c\r\nfrom: b\r\nFROM: a\r\n"},
    {"to does not take Reply-To", "Reply-To: r\r\nTo: t\r\nReply-To: s", "to:to:reply-to",
     "To: t\r\nReply-To: s\r\n"},
    {"blank before the colon is no field", "To : a\r\nTo: b", "to:to", "To: b\r\n"},
    {"fold running to the end of the block", "A: 1\r\n 2", "a", "A: 1\r\n 2\r\n"},
    {"block ending in CR LF", "a:1\r\n", "a", "a:1\r\n"},
    {"a lone CR does not end a line", "a:1\rb:2\r\nb:3", "b:a", "b:3\r\na:1\rb:2\r\n"},
    {"a name beginning with a blank is cut to nothing and takes a line starting with ':'",
     ":x\r\nfrom:a", " from", ":x\r\n"},
    {"a name holding a LF matches across the line", "a:0\r\na\nb:1", "a\nb", "a\nb:1\r\n"},
    {"a dkim-signature field is selected like any other", "dkim-signature:v=1; b=x\r\nfrom:a",
     "from:dkim-signature", "from:a\r\ndkim-signature:v=1; b=x\r\n"},
    {"an empty line inside the block is passed over", "a:1\r\n\r\na:2", "a:a", "a:2\r\na:1\r\n"},
};

void ExpectFeeds(const BytesCase& c) {
    SCOPED_TRACE(c.name);
    std::string want(c.wantFields);
    want += kSignatureFed;
    EXPECT_EQ(SignedHeaderBytes(c.headerList, kSignature, c.headerBlock), want);
}

TEST(SignedHeaderBytes, MapsListedNamesOntoFieldsFromTheBottom) {
    for (const BytesCase& c : kListCases) {
        ExpectFeeds(c);
    }
}

TEST(SignedHeaderBytes, FindsFieldsAsTheRepeatedSearchDoesInTrickyBlocks) {
    for (const BytesCase& c : kBlockCases) {
        ExpectFeeds(c);
    }
}

// Blocks beyond 8 KiB, and lists of more than 16 names, are indexed instead of searched name by
// name: the same rows, put on top of a tall pile of unrelated fields or behind a long list of
// absent names, must feed the same bytes.
TEST(SignedHeaderBytes, IndexedSearchFindsWhatTheScanFinds) {
    std::string pile;
    while (pile.size() <= 16 * 1024) {
        pile += "X-Pile-" + std::to_string(pile.size()) + ": unrelated\r\n";
    }
    std::string absentNames;
    for (int i = 0; i < 64; ++i) {
        absentNames += "absent-" + std::to_string(i) + ":";
    }
    std::vector<BytesCase> cases(std::begin(kListCases), std::end(kListCases));
    cases.insert(cases.end(), std::begin(kBlockCases), std::end(kBlockCases));
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want(c.wantFields);
        want += kSignatureFed;
        EXPECT_EQ(SignedHeaderBytes(c.headerList, kSignature, pile + std::string(c.headerBlock)),
                  want);
        EXPECT_EQ(
            SignedHeaderBytes(absentNames + std::string(c.headerList), kSignature, c.headerBlock),
            want);
    }
}

struct SignatureCase {
    const char* name;
    std::string_view signatureHeader;
    std::string_view want;
};

const SignatureCase kSignatureCases[] = {
    {"b= value cut out", "dkim-signature:v=1; bh=XYZ; b=AAAA BBBB;",
     "dkim-signature:v=1; bh=XYZ; b=;"},
    {"no b= tag: empty one added", "dkim-signature:v=1; bh=XYZ;",
     "dkim-signature:v=1; bh=XYZ; b=;"},
    {"folded value cut out with its folds", "DKIM-Signature: v=1;\r\n bh=XYZ;\r\n b=AAAA\r\n BBBB;",
     "DKIM-Signature: v=1;\r\n bh=XYZ;\r\n b=;"},
    {"value at the end without ';'", "x; b=AAAA", "x; b="},
    {"blanks before and after the value stay", "x; b= AAAA ;", "x; b=  ;"},
    {"signer's empty b= left as it is", "DKIM-Signature: v=1; bh=XYZ;\r\n b=;",
     "DKIM-Signature: v=1; bh=XYZ;\r\n b=;"},
    {"tags after b= stay", "b=AA; x=1", "b=; x=1"},
};

TEST(SignedHeaderBytes, FeedsSignatureHeaderWithoutItsBValueLast) {
    for (const SignatureCase& c : kSignatureCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignedHeaderBytes("", c.signatureHeader, ""), c.want);
    }
}

TEST(SignedHeaderBytes, LongListOverManyFields) {
    // 20,000 fields "f<i>:v<i>" listed bottom-up, every name twice (the second listing finds no
    // second field), plus 10,000 names the block lacks.
    std::string block;
    std::string list;
    std::string want;
    for (int i = 0; i < 20000; ++i) {
        block += (i == 0 ? "" : "\r\n") + ("f" + std::to_string(i)) + ":v" + std::to_string(i);
    }
    for (int i = 19999; i >= 0; --i) {
        list += "F" + std::to_string(i) + ":f" + std::to_string(i) + ":";
        want += "f" + std::to_string(i) + ":v" + std::to_string(i) + "\r\n";
    }
    for (int i = 0; i < 10000; ++i) {
        list += "g" + std::to_string(i) + ":";
    }
    want += kSignatureFed;
    EXPECT_EQ(SignedHeaderBytes(list, kSignature, block), want);
}

struct DigestCase {
    const char* name;
    DigestKind kind;
    std::string_view headerList;
    std::string_view signatureHeader;
    std::string_view headerBlock;
    std::string_view wantHex;
};

// Digests made with printf and openssl dgst over the bytes the rows should feed, e.g.
//   printf 'from:b\r\nfrom:a\r\ndkim-signature:v=1; bh=XYZ; b=;' | openssl dgst -sha256
//   printf 'To: c\r\nSubject: a\r\n b\r\nDKIM-Signature: v=1;\r\n b=;' | openssl dgst -sha256
const DigestCase kDigestCases[] = {
    {"relaxed, SHA-256", DigestKind::kSha256, "from:from", kSignature, kRelaxedBlock,
     "35f97ec0adca59592c0edbe40485570d07f2cc934bdf74b24788a52e528dbf38"},
    {"relaxed, SHA-1", DigestKind::kSha1, "from:from", kSignature, kRelaxedBlock,
     "21859dfae101bb92fd77c80036c8ceac53220e60"},
    {"simple with folds, SHA-256", DigestKind::kSha256, "To:Subject",
     "DKIM-Signature: v=1;\r\n b=AA\r\n BB;", "Subject: a\r\n b\r\nTo: c",
     "4ab53915fbc8b35b30f1529ccc912329ba1d840718270ad9c8cdcb09a015db76"},
};

std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        hex += kDigits[static_cast<unsigned char>(byte) >> 4];
        hex += kDigits[static_cast<unsigned char>(byte) & 0x0F];
    }
    return hex;
}

TEST(HashSignedHeaders, FeedsTheDigestContext) {
    for (const DigestCase& c : kDigestCases) {
        SCOPED_TRACE(c.name);
        Digest digest;
        ASSERT_TRUE(digest.Start(c.kind));
        EXPECT_EQ(HashSignedHeaders(c.headerList, c.signatureHeader, c.headerBlock, digest), 1);
        const std::optional<std::string> value = digest.Finish();
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(Hex(*value), c.wantHex);
    }
}

TEST(HashSignedHeaders, ReportsADigestThatWasNotStarted) {
    Digest digest;
    EXPECT_EQ(HashSignedHeaders("from", kSignature, kRelaxedBlock, digest), 0);
}

}  // namespace
}  // namespace cvdk
