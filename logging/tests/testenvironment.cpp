// Gives every logging test process its own home directory (the default log
// file lives under it) and a fixed time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace {

class LoggingTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char name[] = "/tmp/qvloghomeXXXXXX";
        m_home = mkdtemp(name);
        setenv("HOME", m_home.c_str(), 1);
        unsetenv("USERPROFILE");
        unsetenv("HVX_TEST_DIR");
        unsetenv("QVLOG_COLOR");
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(m_home, error);
    }

private:
    std::string m_home;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingTestEnvironment);

}  // namespace
