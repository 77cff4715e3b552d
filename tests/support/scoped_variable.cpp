// scoped_variable.cpp -- a variable of the process environment set for a scope, then put back.
#include "support/scoped_variable.h"

#include <cstdlib>

namespace cvdk::test {
namespace {

// The C runtime's environment, which getenv reads: Windows' _putenv_s removes a variable given
// the empty value, so there the empty value cannot be set, only the variable removed.
void Assign(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
#endif
}

}  // namespace

ScopedVariable::ScopedVariable(const char* name, const std::optional<std::string>& value)
    : name_(name) {
    if (const char* old = std::getenv(name)) {
        old_ = old;
    }
    Assign(name_, value);
}

ScopedVariable::~ScopedVariable() {
    Assign(name_, old_);
}

}  // namespace cvdk::test
