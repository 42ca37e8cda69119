// ScopedEnvironmentVariable: an environment variable a test sets (or unsets)
// for its own duration, put back as it was when the guard goes.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::test {

// The environment is the process's: every test of a program sees what an
// earlier one left there, so a test that changes a variable does it through
// one of these. Made and destroyed on the test's thread, while no other
// thread of the test reads the environment.
class ScopedEnvironmentVariable {
public:
    // Sets name to value; a null value unsets it.
    ScopedEnvironmentVariable(std::string name, const char* value) : m_name(std::move(name)) {
        if (const char* previous = std::getenv(m_name.c_str())) {
            m_previous = previous;
        }
        Set(value);
    }
    ~ScopedEnvironmentVariable() { Set(m_previous ? m_previous->c_str() : nullptr); }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

    // Changes the value again (null: unsets); the destructor still puts back
    // the one from before the guard.
    void Set(const char* value) {
        if (value != nullptr) {
            setenv(m_name.c_str(), value, 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

}  // namespace qv::test
