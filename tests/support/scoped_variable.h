// scoped_variable.h -- a variable of the process environment set for a scope, then put back.
#pragma once

#include <optional>
#include <string>

namespace cvdk::test {

// Sets name to value (std::nullopt removes it) for the life of the object; on destruction the
// variable gets back the value it had, or is removed again when it had none. Guards nest: an inner
// one, made inside a test whose fixture holds another, gives back the fixture's value.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value);
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable();

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace cvdk::test
