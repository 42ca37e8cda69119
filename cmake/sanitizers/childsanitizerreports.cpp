// Linked into every test program of a sanitizer build only: a report that a
// sanitizer makes in any child process of a test fails that test.
//
// Tests capture or drop the output of the programs they start (the server,
// the hub, clients), so a report written there would never reach the test's
// result. At start this program points the sanitizers of its children, which
// inherit its environment, at report files in a directory of its own
// (log_path appended to each sanitizer's options; the last setting of an
// option wins), with print_suppressions=0: the table of suppressions a
// leak check used is no finding, and printed it would make a report file of
// its own. Its own sanitizer read its options before this code ran and
// still reports to standard error, and a child forked without exec keeps
// that too (the test sees such a child by its exit code). After each test
// every report file fails the test with its text; one that comes after the
// last test fails the program.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kOptionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// The directory the children's reports go to; made at start, removed at exit
// by the process that made it (a forked child that exits leaves it).
class ReportDirectory {
public:
    ReportDirectory() {
        char pattern[] = "/tmp/qvchildreportsXXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        m_path = pattern;
        m_owner = getpid();
        for (const char* variable : kOptionVariables) {
            const char* value = std::getenv(variable);
            std::string options = value != nullptr ? value : "";
            if (!options.empty()) {
                options += ':';
            }
            options += "print_suppressions=0:log_path=" + m_path + "/report";
            setenv(variable, options.c_str(), 1);
        }
    }
    ~ReportDirectory() {
        if (m_path.empty() || getpid() != m_owner) {
            return;
        }
        for (const std::string& file : Files()) {
            unlink(file.c_str());
        }
        rmdir(m_path.c_str());
    }

    // Every report there, "the report of process N:" and its text; each
    // taken is removed.
    std::vector<std::string> TakeReports() const {
        std::vector<std::string> reports;
        for (const std::string& file : Files()) {
            std::ifstream stream(file);
            std::ostringstream text;
            text << stream.rdbuf();
            const std::string name = file.substr(file.rfind('/') + 1);
            reports.push_back("a sanitizer reported in a child process (" + name + "):\n" + text.str());
            unlink(file.c_str());
        }
        return reports;
    }

private:
    std::vector<std::string> Files() const {
        std::vector<std::string> files;
        DIR* directory = m_path.empty() ? nullptr : opendir(m_path.c_str());
        if (directory == nullptr) {
            return files;
        }
        while (const dirent* entry = readdir(directory)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                files.push_back(m_path + "/" + name);
            }
        }
        closedir(directory);
        return files;
    }

    std::string m_path;
    pid_t m_owner = 0;
};

ReportDirectory& Reports() {
    static ReportDirectory directory;
    return directory;
}

void FailOnReports() {
    for (const std::string& report : Reports().TakeReports()) {
        ADD_FAILURE() << report;
    }
}

// After each test: its children's reports fail it.
class ChildReportListener : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { FailOnReports(); }
};

// After the last test (its tear-down still counts): a report that came late
// fails the program.
class LateReportEnvironment : public testing::Environment {
    void TearDown() override { FailOnReports(); }
};

[[maybe_unused]] const bool kRegistered = [] {
    Reports();
    testing::UnitTest::GetInstance()->listeners().Append(new ChildReportListener);
    testing::AddGlobalTestEnvironment(new LateReportEnvironment);
    return true;
}();

}  // namespace
