// A private HOME for a test program: a temporary directory that HOME points
// to before the first test runs (the home directory is cached on first use),
// removed after the last one.
#pragma once

#include <functional>
#include <string>

namespace qv::test {

// Registers the test environment that makes the directory "/tmp/" + prefix +
// six random characters, unsets USERPROFILE and sets HOME to it. After the
// last test, beforeRemoval runs (when given) and the directory is removed,
// only by the process that made it (forked children leave it). Call it once
// per program, from a namespace-scope initializer; returns true so that it
// can initialise a constant.
bool AddPrivateHomeEnvironment(const std::string& prefix, std::function<void()> beforeRemoval = {});

// The private HOME with a trailing separator; empty before the environment
// was set up.
const std::string& PrivateHome();

}  // namespace qv::test
