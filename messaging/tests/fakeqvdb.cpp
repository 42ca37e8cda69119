// The fake debug-bridge tool of the tests.
#include "fakeqvdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <utils/osutils.h>

namespace qv::test {

namespace {

// The log line is written before the shift, so a logged call still holds "-s SERIAL" although the
// lookup skips it. One existing file named after two arguments moves the whole lookup there: with
// only "forward--remove.rc" present, "forward.out" is not printed.
constexpr const char* kScript = R"SH(#!/bin/sh
d='@FOLDER@'
line=''
for a in "$@"; do line="$line$a	"; done
printf '%s\n' "$line" >> "$d/calls.log"
if [ "$1" = "-s" ]; then shift 2; fi
key="$1"
if [ -f "$d/$1$2.out" ] || [ -f "$d/$1$2.rc" ] || [ -f "$d/$1$2.err" ]; then key="$1$2"; fi
if [ -f "$d/$key.out" ]; then cat "$d/$key.out"; fi
if [ -f "$d/$key.err" ]; then cat "$d/$key.err" >&2; fi
if [ -f "$d/$key.rc" ]; then exit "$(cat "$d/$key.rc")"; fi
exit 0
)SH";

// Puts the script's folder first on PATH before any test runs.
class FolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp fills in the X letters in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/qvfakeqvdbXXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        Folder() = made;
        // A forked child inherits this object but has another process id, so its TearDown leaves
        // the parent's folder alone.
        m_owner = getpid();
        const char* path = std::getenv("PATH");
        setenv("PATH", (Folder() + (path != nullptr ? std::string(":") + path : std::string())).c_str(), 1);
    }
    void TearDown() override {
        if (getpid() == m_owner && !Folder().empty()) {
            std::ostringstream errors;
            RemoveDirectoryRecursive(Folder() + "/", errors);
        }
    }
    // A static inside the function is built at first use, so it does not depend on the order of
    // static initialization.
    static std::string& Folder() {
        static std::string folder;
        return folder;
    }

private:
    pid_t m_owner = 0;
};

// Registered during static initialization, before the tests run; googletest takes ownership and
// deletes the object.
[[maybe_unused]] ::testing::Environment* const kFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new FolderEnvironment);

}  // namespace

// Clear comes first so that nothing of an earlier instance stays, and chmod last because a newly
// written file is not executable.
FakeQvdb::FakeQvdb() : m_folder(FolderEnvironment::Folder()) {
    EXPECT_FALSE(m_folder.empty());
    Clear();
    std::string script = kScript;
    // 8 is the length of "@FOLDER@", which occurs once in the script.
    script.replace(script.find("@FOLDER@"), 8, m_folder);
    WriteFile("qvdb", script);
    chmod((m_folder + "/qvdb").c_str(), 0755);
}

FakeQvdb::~FakeQvdb() { Clear(); }

void FakeQvdb::Clear() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
        std::filesystem::remove(entry.path(), error);
    }
}

void FakeQvdb::RemoveTool() { unlink((m_folder + "/qvdb").c_str()); }

void FakeQvdb::WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream file(m_folder + "/" + name, std::ios::binary | std::ios::trunc);
    file << content;
}

// All three files are written even when empty, so a second answer for a key fully replaces the
// first.
void FakeQvdb::SetAnswer(const std::string& key, const std::string& output, int exitCode, const std::string& error) {
    WriteFile(key + ".out", output);
    WriteFile(key + ".err", error);
    WriteFile(key + ".rc", std::to_string(exitCode));
}

// Since a tab ends each argument, empty ones survive: "a", tab, tab gives {"a", ""}. A log that
// does not exist yet gives an empty list.
std::vector<std::vector<std::string>> FakeQvdb::Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream log(m_folder + "/calls.log");
    std::string line;
    while (std::getline(log, line)) {
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
            args.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        calls.push_back(args);
    }
    return calls;
}

// The argument must match whole, and a run that has it twice counts once.
int FakeQvdb::CountCallsWith(const std::string& argument) const {
    int count = 0;
    for (const auto& call : Calls()) {
        for (const std::string& arg : call) {
            if (arg == argument) {
                ++count;
                break;
            }
        }
    }
    return count;
}

void FakeQvdb::ClearCalls() { unlink((m_folder + "/calls.log").c_str()); }

// The old value is copied before the change, because setenv may invalidate the pointer from
// getenv. m_hadValue tells an unset variable from an empty one.
ScopedEnvironment::ScopedEnvironment(const std::string& name, const char* value) : m_name(name) {
    const char* previous = std::getenv(name.c_str());
    m_hadValue = previous != nullptr;
    m_previous = previous != nullptr ? previous : "";
    if (value != nullptr) {
        setenv(name.c_str(), value, 1);
    } else {
        unsetenv(name.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (m_hadValue) {
        setenv(m_name.c_str(), m_previous.c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

}  // namespace qv::test
