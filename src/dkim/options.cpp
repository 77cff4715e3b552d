// options.cpp -- releasing a DKIM_OPTIONS record's strings.
#include "dkim/options.h"

#include <cstdlib>

namespace cvdk {
namespace {

void Release(char*& field) {
    std::free(field);
    field = nullptr;
}

}  // namespace

int32_t FreeOptions(DKIM_OPTIONS* record) {
    if (record == nullptr) {
        return 0;
    }
    Release(record->domain);
    Release(record->selector);
    Release(record->signature);
    Release(record->bodyHash);
    Release(record->headerList);
    Release(record->identity);
    return 1;
}

}  // namespace cvdk
