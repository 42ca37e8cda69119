// The server's command line: option table, defaults, paths, help and errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <gltestsupport/logrecorder.h>
#include <logging/logger.h>
#include <logging/osservices.h>

#include <dorvaleserver/app/dorvalecliprocessor.h>

namespace qv {
namespace {

// The whole usage text, as the user sees it.
constexpr const char* kUsage =
    "\n"
    "ABOUT  : DorvaleServer supports loading and rendering of dorvale\n"
    "         models and provides a means of feeding observed data to the\n"
    "         Halvex.\n"
    "\n"
    "ACTIONS: \n"
    "  [-h | --help]           - this screen\n"
    "\n"
    "  [-m | --manifest] <device manifest path>\n"
    "                          - override the manifest, controlling how many\n"
    "                            channels are constructed\n"
    "\n"
    "  [-a | --override-app-label] <device application label>\n"
    "                          - override the sparse device application label\n"
    "\n"
    "  [-o | --no-auto-mapping - overrides the HVX default of auto mapping\n"
    "                            unmapped producer channels registered for\n"
    "                            this application's sparse devices.\n"
    "\n"
    "  [-y | --app-name] <device application name>\n"
    "                          - name of the application used to launch\n"
    "                            sparse device application, used by the HVX when\n"
    "                            launching applications via the\n"
    "                            hvxcli --launch-sparse-device-application command\n"
    "\n"
    "  [-n | --name] <name>    - sets the name of the sparse device\n"
    "\n"
    "  [-V... | --verbosity ...]\n"
    "                          - control logging verbosity; use -Vh for help\n"
    "\n"
    "  [-r | --render-viewport]- renders the graphics to a viewport\n"
    "\n"
    "  [-g | --disable-graphics]- disables graphics processing (for testing)\n"
    "\n"
    "  [-s | --save-render-target]\n"
    "                          - saves the render targets to files\n"
    "                            (note: for testing -- very slow!)\n"
    "\n"
    "  [-e | --load-session] <session manifest>\n"
    "                          - loads a session, can be either a .json\n"
    "                             manifest a .session manifest of the same\n"
    "                            format\n"
    "\n"
    "  [-l | --load-room] <room manifest or zip>\n"
    "                          - loads a room, can be either a RoomInfo.json\n"
    "                             manifest or a compressed .room or .zip file\n"
    "                            (this will unzip files in parent folder)\n"
    "\n";

struct ParseResult {
    bool accepted;
    CLIProcessor::Options options;
    std::string output;
};

// Parses the words after the program name, capturing standard output.
ParseResult Parse(CLIProcessor& processor, std::vector<std::string> words) {
    words.insert(words.begin(), "DorvaleServer");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int verbosity = Logger::Get().GetVerbosity();
    testing::internal::CaptureStdout();
    // getopt_long's own diagnostics go to standard error.
    testing::internal::CaptureStderr();
    const bool accepted = processor.ProcessParams(static_cast<int>(words.size()), argv.data());
    testing::internal::GetCapturedStderr();
    const std::string output = testing::internal::GetCapturedStdout();
    Logger::Get().SetVerbosity(verbosity);
    return {accepted, processor.GetOptions(), output};
}

size_t CountUsages(const std::string& output) {
    size_t count = 0;
    for (size_t at = output.find(kUsage); at != std::string::npos; at = output.find(kUsage, at + 1)) {
        ++count;
    }
    return count;
}

TEST(CLIProcessorTest, NoArgumentsKeepsEveryDefault) {
    CLIProcessor processor;
    ParseResult result = Parse(processor, {"-r", "-l", "a.room"});
    result = Parse(processor, {});
    ASSERT_TRUE(result.accepted);
    const CLIProcessor::Options& options = result.options;
    EXPECT_TRUE(options.manifestPath.empty());
    EXPECT_TRUE(options.applicationLabel.empty());
    EXPECT_TRUE(options.applicationName.empty());
    EXPECT_TRUE(options.deviceName.empty());
    EXPECT_FALSE(options.noAutoMapping || options.helpShown || options.renderViewport || options.disableGraphics ||
                 options.saveRenderTarget || options.loadRoom || options.loadSession);
    EXPECT_TRUE(options.roomPath.empty());
    EXPECT_TRUE(options.sessionPath.empty());
    EXPECT_TRUE(result.output.empty());
}

TEST(CLIProcessorTest, OptionsAreStoredPathsInAbsoluteForm) {
    const std::string cwd = GetFullPath(".");
    const std::string base = cwd.back() == '/' ? cwd : cwd + "/";
    CLIProcessor processor;
    ParseResult result = Parse(processor, {"-m", "first.json", "--manifest", "rooms/../second.json", "-a", "Label",
                                           "--app-name", "App", "-n", "Dev", "-o", "-r", "-s", "-l", "room.zip",
                                           "--load-session", "/abs/s.session", "ignored-word", "--disable-graphics"});
    ASSERT_TRUE(result.accepted);
    const CLIProcessor::Options& options = result.options;
    EXPECT_EQ(options.manifestPath, base + "second.json");
    EXPECT_EQ(options.applicationLabel, "Label");
    EXPECT_EQ(options.applicationName, "App");
    EXPECT_EQ(options.deviceName, "Dev");
    EXPECT_TRUE(options.noAutoMapping);
    EXPECT_TRUE(options.renderViewport);
    EXPECT_TRUE(options.disableGraphics);  // the conflict is the server's to report
    EXPECT_TRUE(options.saveRenderTarget);
    EXPECT_TRUE(options.loadRoom);
    EXPECT_EQ(options.roomPath, base + "room.zip");
    EXPECT_TRUE(options.loadSession);
    EXPECT_EQ(options.sessionPath, "/abs/s.session");
    EXPECT_FALSE(options.helpShown);

    const sd::DeviceApplicationParams params = processor.GetDeviceApplicationParams();
    EXPECT_EQ(params.manifestPath, options.manifestPath);
    EXPECT_EQ(params.applicationLabel, "Label");
    EXPECT_EQ(params.applicationName, "App");
    EXPECT_EQ(params.deviceName, "Dev");
    EXPECT_TRUE(params.noAutoMapping);
    EXPECT_FALSE(params.help);
}

TEST(CLIProcessorTest, HelpAndRejectedOptions) {
    struct Case {
        std::vector<std::string> words;
        bool accepted;
        bool helpShown;
        size_t usages;
    } cases[] = {
        {{"-h", "-g", "-n", "x"}, true, true, 1},
        {{"-h", "--no-such-option"}, false, true, 2},
        {{"-q"}, false, false, 1},
        {{"-m"}, false, false, 1},
        {{"--logfile-maxsize"}, false, false, 1},
        {{"--logfile", "--no-logfile"}, true, false, 0},
        {{"--verbosity", "4"}, true, false, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.words.front() + (test.words.size() > 1 ? " " + test.words[1] : ""));
        CLIProcessor processor;
        const ParseResult result = Parse(processor, test.words);
        EXPECT_EQ(result.accepted, test.accepted);
        EXPECT_EQ(result.options.helpShown, test.helpShown);
        EXPECT_EQ(CountUsages(result.output), test.usages);
    }
}

TEST(CLIProcessorTest, VerbosityHelpMarksHelpShown) {
    CLIProcessor processor;
    const ParseResult result = Parse(processor, {"-Vh"});
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.options.helpShown);
    EXPECT_EQ(CountUsages(result.output), 0u);
    EXPECT_FALSE(result.output.empty());
}

TEST(CLIProcessorTest, RejectedLoggingValueFailsWithoutUsage) {
    test::LogRecorder log;
    CLIProcessor processor;
    const ParseResult result = Parse(processor, {"-V", "zz"});
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(CountUsages(result.output), 0u);
}

TEST(CLIProcessorTest, UsageText) {
    testing::internal::CaptureStdout();
    CLIProcessor::PrintUsage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsage);
}

}  // namespace
}  // namespace qv
