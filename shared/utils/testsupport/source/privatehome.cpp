// The private HOME test environment.
#include <utilstestsupport/privatehome.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include <utils/osutils.h>

namespace qv::test {
namespace {

std::string& HomeText() {
    static std::string home;
    return home;
}

class HomeEnvironment : public ::testing::Environment {
public:
    HomeEnvironment(std::string prefix, std::function<void()> beforeRemoval)
        : m_prefix(std::move(prefix)), m_beforeRemoval(std::move(beforeRemoval)) {}

    void SetUp() override {
        std::string pattern = "/tmp/" + m_prefix + "XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        const char* made = mkdtemp(text.data());
        ASSERT_NE(made, nullptr);
        HomeText() = std::string(made) + "/";
        m_owner = getpid();
        unsetenv("USERPROFILE");
        // Not read here: some tests read the home directory in a child with
        // a HOME of its own.
        setenv("HOME", made, 1);
    }
    void TearDown() override {
        if (getpid() != m_owner || HomeText().empty()) {
            return;
        }
        if (m_beforeRemoval) {
            m_beforeRemoval();
        }
        std::ostringstream errors;
        RemoveDirectoryRecursive(HomeText(), errors);
    }

private:
    std::string m_prefix;
    std::function<void()> m_beforeRemoval;
    pid_t m_owner = 0;
};

}  // namespace

bool AddPrivateHomeEnvironment(const std::string& prefix, std::function<void()> beforeRemoval) {
    // Owned by GoogleTest from here on.
    ::testing::AddGlobalTestEnvironment(new HomeEnvironment(prefix, std::move(beforeRemoval)));
    return true;
}

const std::string& PrivateHome() {
    return HomeText();
}

}  // namespace qv::test
