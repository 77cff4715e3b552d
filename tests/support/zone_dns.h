// zone_dns.h -- DNS answered from a zone file under tests/data, for a scope.
#pragma once

#include <string_view>

#include "support/fixture.h"
#include "support/scoped_variable.h"

namespace cvdk::test {

// Points CVDK_DNS at tests/data/<zoneFixture>, and CVDK_REGISTRY_FILE at a file that does not
// exist, so that lookups go out with the standard flags whatever the machine's registry file
// holds. Both come back as they were when the object goes; as a member of a fixture it covers
// each test of it.
class ZoneDns {
public:
    explicit ZoneDns(std::string_view zoneFixture = "verify/verify.zone")
        : dns_("CVDK_DNS", "zone:" + FixturePath(zoneFixture)) {}

private:
    ScopedVariable dns_;
    ScopedVariable registry_{"CVDK_REGISTRY_FILE", "/nonexistent/registry.reg"};
};

}  // namespace cvdk::test
