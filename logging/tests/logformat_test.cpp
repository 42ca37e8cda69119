// Tests of the shared formatting pieces: scope names, location tags, colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <logging/functionname.h>
#include <logging/logformat.h>
#include <logging/stdiologhandler.h>

namespace qv {
namespace {

// A scoped name gives the scope just before the function, cut to the 16 passed below:
// "SparseDeviceApplication" becomes "SparseDeviceAppl". An unscoped name is used itself, but
// "TestBody" and "some_lambda_thing" say too little and give file and line instead. That form is
// not cut: "logger_test.cpp:42" has 18 characters. With no file, the line number stands alone.
TEST(LogFormat, ShortFunctionNames) {
    struct Case {
        const char* function;
        const char* file;
        int line;
        const char* expected;
    } cases[] = {
        {"FileLogHandler::CheckLogFileDate", "", 0, "FileLogHandler"},
        {"SparseDeviceApplication::RunApplication", "", 0, "SparseDeviceAppl"},
        {"qv::sd::SparseDevice::Init", "", 0, "SparseDevice"},
        {"HandleLoggingOption::<lambda_2e69a6438b3ed5b8f28982fcac12b026>::operator ()", "", 0, "<lambda_2e69a643"},
        {"main", "", 0, "main"},
        {"AVeryLongFreeFunctionName", "", 0, "AVeryLongFreeFun"},
        {"TestBody", "/src/a/logger_test.cpp", 42, "logger_test.cpp:42"},
        {"TestBody", "", 42, "42"},
        {"some_lambda_thing", "x/y.cpp", 7, "y.cpp:7"},
    };
    for (const auto& c : cases) {
        LogRecord record;
        record.function = c.function;
        record.file = c.file;
        record.line = c.line;
        EXPECT_EQ(GetShortFunctionName(record, 16), c.expected) << c.function;
    }
}

// The array reference keeps the literal's length in its type, which a plain pointer would lose.
template <size_t N>
std::string Clean(const char (&text)[N]) {
    return logdetail::CleanFunctionName(text).text;
}

TEST(LogFormat, PrettyFunctionNamesAreReducedAtCompileTime) {
    EXPECT_EQ(Clean("void qv::sd::SparseDevice::Init(int)"), "qv::sd::SparseDevice::Init");
    EXPECT_EQ(Clean("bool qv::Logger::AddHandler(qv::LogHandlerPtr) const"), "qv::Logger::AddHandler");
    EXPECT_EQ(Clean("int main()"), "main");
    // The parameter type holds parentheses of its own, so cutting at the last "(" would leave part
    // of the parameter list in the name.
    EXPECT_EQ(Clean("std::vector<int> qv::Foo<T>::Bar(std::function<void(int)>) [with T = int]"), "qv::Foo<T>::Bar");
    EXPECT_EQ(Clean("qv::Foo::Foo()"), "qv::Foo::Foo");
    // Here the first "(" belongs to the name, and cutting there would leave only "operator".
    EXPECT_EQ(Clean("void qv::Foo::operator()(int)"), "qv::Foo::operator()");
}

// A line logged in a lambda (a call_once's, a callback's) is tagged with the
// function the lambda is written in, as GCC names it, whatever the
// function's parameters hold.
TEST(LogFormat, ALambdasNameIsTheFunctionItIsWrittenIn) {
    const struct {
        const char* label;
        std::string cleaned;
        const char* full;
        const char* tag;
    } cases[] = {
        {"reference parameter", Clean("qv::ModelImportPool::HelperPath(std::string&)::<lambda()>"),
         "qv::ModelImportPool::HelperPath", "ModelImportPool"},
        {"lambda in a lambda",
         Clean("qv::Scene::Load(const std::string&, int)::<lambda(int, std::string)>::<lambda()>"),
         "qv::Scene::Load", "Scene"},
        {"template", Clean("qv::Foo<T>::Bar(std::function<void(int)>)::<lambda(int)> [with T = int]"),
         "qv::Foo<T>::Bar", "Foo<T>"},
        {"free function", Clean("main()::<lambda()>"), "main", "main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.cleaned, c.full);
        LogRecord record;
        // The record only points at the text, which the case's own string keeps alive.
        record.function = c.cleaned.c_str();
        // A real file and line make a wrong fallback visible: the tag would be "pool.cpp:7"
        // instead of the scope.
        record.file = "/src/dorvaleserver/pool.cpp";
        record.line = 7;
        EXPECT_EQ(GetShortFunctionName(record, 16), c.tag);
    }
    // As a log site in a lambda makes it.
    const std::string inLambda = [] { return std::string(logdetail::CleanFunctionName(QV_PRETTY_FUNCTION).text); }();
    EXPECT_EQ(inLambda.find("lambda"), std::string::npos) << inLambda;
    // An empty name would pass the check above, so this one proves that the enclosing function was
    // kept. googletest builds the test's class name from the test name.
    EXPECT_NE(inLambda.find("ALambdasNameIsTheFunctionItIsWrittenIn"), std::string::npos) << inLambda;
}

TEST(LogFormat, LocationTagDependsOnLevel) {
    LogRecord record;
    record.function = "qv::Scene::AddGizmo";
    record.file = "/src/dorvaleserver/scene.cpp";
    record.line = 12;
    record.level = kLogError;
    std::ostringstream error;
    FormatLocation(error, record);
    EXPECT_EQ(error.str(), "[scene.cpp:12] ");
    record.level = kLogWarning;
    std::ostringstream warning;
    FormatLocation(warning, record);
    EXPECT_EQ(warning.str(), "[Scene] ");
    // Without a file the whole function name stands in, unshortened, and the line number is left
    // out.
    record.file = "";
    std::ostringstream noFile;
    FormatFileLine(noFile, record);
    EXPECT_EQ(noFile.str(), "[qv::Scene::AddGizmo] ");
}

// The result of LoadColorSetting tells whether the variable was set, not whether colour is on.
// Only the exact lower-case words and "0" switch colour off, so "OFF" and an empty value switch it
// on.
TEST(LogFormat, ColorSwitchFromEnvironment) {
    StdioLogHandler handler(nullptr, kLogTargetStdout);
    struct Case {
        const char* value;
        bool loaded;
        bool color;
    } cases[] = {{"off", true, false}, {"0", true, false}, {"no", true, false}, {"false", true, false},
                 {"1", true, true},    {"", true, true},   {"OFF", true, true}};
    for (const auto& c : cases) {
        setenv("QVLOG_COLOR", c.value, 1);
        // Starting from the opposite value shows that the call itself wrote the setting.
        handler.color = !c.color;
        EXPECT_EQ(LoadColorSetting(handler), c.loaded) << c.value;
        EXPECT_EQ(handler.color, c.color) << c.value;
    }
    // With the variable unset the call returns false and leaves the handler's colour as it was.
    unsetenv("QVLOG_COLOR");
    handler.color = true;
    EXPECT_FALSE(LoadColorSetting(handler));
    EXPECT_TRUE(handler.color);

    std::ostringstream out;
    WriteColorCode(handler, out, kLogColorWarning);
    WriteColorCode(handler, out, kLogColorReset);
    EXPECT_EQ(out.str(), "\x1b[1;33m\x1b[m");
    handler.color = false;
    std::ostringstream none;
    WriteColorCode(handler, none, kLogColorWarning);
    EXPECT_EQ(none.str(), "");
}

TEST(LogFormat, ShortTimeForm) {
    // 12:34:56.789 local time of some day.
    struct tm local {};
    local.tm_year = 120;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 12;
    local.tm_min = 34;
    local.tm_sec = 56;
    // A negative value lets mktime work out whether daylight saving applies; a fixed 0 could shift
    // the hour.
    local.tm_isdst = -1;
    int64_t seconds = mktime(&local);
    std::ostringstream out;
    // Time is counted in units of 100 nanoseconds, 10000000 to the second, so 7890000 is .789 s.
    // The product needs the 64-bit type of seconds.
    FormatTime(out, seconds * 10000000 + 7890000, false);
    EXPECT_EQ(out.str(), "123456.789");
}

}  // namespace
}  // namespace qv
