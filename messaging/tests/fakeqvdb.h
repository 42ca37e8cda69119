// A fake debug-bridge tool for tests: a "qvdb" script first on PATH that
// records its arguments and prints canned answers.
#pragma once

#include <string>
#include <vector>

namespace qv::test {

// The script lives in a private folder that starts PATH from before the first
// test on: the process looks the search path up once. One FakeQvdb at a time;
// each starts with a fresh script and no answers or log. The script appends one line per run to a log (each argument followed by a tab),
// skips "-s SERIAL", and answers the command word C (its first argument) from
// the files C.out (standard output), C.err (standard error) and C.rc (exit
// code, 0 when absent). Files named after the first two arguments
// ("forward--remove.rc") take precedence.
class FakeQvdb {
public:
    FakeQvdb();
    ~FakeQvdb();
    FakeQvdb(const FakeQvdb&) = delete;
    FakeQvdb& operator=(const FakeQvdb&) = delete;

    // key is a command word or the first two arguments run together.
    void SetAnswer(const std::string& key, const std::string& output, int exitCode = 0,
                   const std::string& error = "");
    // Every run so far, each as its argument list.
    std::vector<std::vector<std::string>> Calls() const;
    // The runs whose arguments contain the fragment as one argument.
    int CountCallsWith(const std::string& argument) const;
    void ClearCalls();
    // Deletes the script: the tool can no longer be found or started.
    void RemoveTool();
    const std::string& GetFolder() const { return m_folder; }

private:
    void WriteFile(const std::string& name, const std::string& content) const;
    void Clear() const;

    std::string m_folder;
};

// Restores an environment variable when it goes out of scope.
class ScopedEnvironment {
public:
    // value null unsets the variable.
    ScopedEnvironment(const std::string& name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::string m_previous;
    bool m_hadValue = false;
};

}  // namespace qv::test
