// dns_zone_file_test.cpp -- what a host is told of a zone file that cannot answer.
#include "platform/dns/dns_zone_file.h"

#include <string>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace cvdk {
namespace {

struct ProblemCase {
    const char* name;
    const char* file;  // below tests/data/
    const char* want;
};
const ProblemCase kProblemCases[] = {
    {"a zone that parses", "dns/client.zone", ""},
    {"an unknown record type on line 4", "dns/broken.zone",
     "line 4: Syntax error, could not parse the RR's rdata"},
    {"no such file", "dns/absent.zone", "cannot be opened: No such file or directory"},
    {"a folder", "dns", "cannot be read"},
};

TEST(ZoneFileProblem, NamesTheLineOrWhyTheFileCannotBeRead) {
    for (const ProblemCase& c : kProblemCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZoneFileProblem(test::FixturePath(c.file)), c.want);
    }
}

}  // namespace
}  // namespace cvdk
