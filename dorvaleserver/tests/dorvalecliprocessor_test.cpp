// The server's command line: option table, defaults, paths, help and errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <gltestsupport/logrecorder.h>
#include <logging/logger.h>
#include <logging/osservices.h>

#include <dorvaleloaders/roomloader.h>
#include <dorvaleserver/app/dorvalecliprocessor.h>

namespace qv {
namespace {

// The first line of the usage text.
constexpr const char* kUsage = "ABOUT  : DorvaleServer";

// Holds the options by value, so a result keeps what its own parse gave even when the processor
// parses again.
struct ParseResult {
    bool accepted;
    CLIProcessor::Options options;
    std::string output;
};

// Parses the words after the program name, capturing standard output.
ParseResult Parse(CLIProcessor& processor, std::vector<std::string> words) {
    // Option parsing starts at the second element of argv, so without a program name in front the
    // first word under test would be skipped.
    words.insert(words.begin(), "DorvaleServer");
    // The pointers lead into the strings of words, so words must not grow or be reallocated from
    // here until ProcessParams returns.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // Ends the array with a null pointer as main's argv does. It is not counted: the argument
    // count below comes from words, not from argv.
    argv.push_back(nullptr);
    // The logger is shared by the whole process and words such as "-V4" can change its verbosity,
    // so the level is saved here and put back after the parse to keep the tests independent.
    const int verbosity = Logger::Get().GetVerbosity();
    testing::internal::CaptureStdout();
    // getopt_long's own diagnostics go to standard error.
    testing::internal::CaptureStderr();
    const bool accepted = processor.ProcessParams(static_cast<int>(words.size()), argv.data());
    // The text is dropped, but the call is needed: it ends the capture, and a second capture of
    // the same stream cannot begin while one is still open.
    testing::internal::GetCapturedStderr();
    const std::string output = testing::internal::GetCapturedStdout();
    Logger::Get().SetVerbosity(verbosity);
    return {accepted, processor.GetOptions(), output};
}

// Counts how often the first line of the usage text occurs, which tells a screen printed twice
// from one printed once. The search resumes one character past each find, so it always moves on.
size_t CountUsages(const std::string& output) {
    size_t count = 0;
    for (size_t at = output.find(kUsage); at != std::string::npos; at = output.find(kUsage, at + 1)) {
        ++count;
    }
    return count;
}

TEST(CLIProcessorTest, NoArgumentsKeepsEveryDefault) {
    CLIProcessor processor;
    // The first parse sets the viewport flag and a room path. The second, on the same processor
    // with no words, must clear them again, so this also checks that nothing is left over between
    // parses.
    ParseResult result = Parse(processor, {"-r", "-l", "a.room"});
    result = Parse(processor, {});
    ASSERT_TRUE(result.accepted);
    const CLIProcessor::Options& options = result.options;
    EXPECT_TRUE(options.application.manifestPath.empty());
    EXPECT_TRUE(options.application.applicationLabel.empty());
    EXPECT_TRUE(options.application.applicationName.empty());
    EXPECT_TRUE(options.application.deviceName.empty());
    EXPECT_FALSE(options.application.noAutoMapping || options.application.help || options.renderViewport || options.disableGraphics ||
                 options.saveRenderTarget || options.loadRoom || options.loadSession || options.keepDumpable);
    EXPECT_TRUE(options.roomPath.empty());
    EXPECT_TRUE(options.sessionPath.empty());
    EXPECT_TRUE(result.output.empty());
}

TEST(CLIProcessorTest, OptionsAreStoredPathsInAbsoluteForm) {
    const std::string cwd = GetFullPath(".");
    // Makes base end in exactly one slash: "/work" becomes "/work/", while a root directory of "/"
    // stays as it is.
    const std::string base = cwd.back() == '/' ? cwd : cwd + "/";
    CLIProcessor processor;
    // Mixes short and long forms in one line. The manifest is given twice and the later one wins,
    // and options after the plain "ignored-word" still count.
    ParseResult result = Parse(processor, {"-m", "first.json", "--manifest", "rooms/../second.json", "-a", "Label",
                                           "--app-name", "App", "-n", "Dev", "-o", "-r", "-s", "-l", "room.zip",
                                           "--load-session", "/abs/s.session", "ignored-word", "--disable-graphics",
                                           "--dumpable"});
    ASSERT_TRUE(result.accepted);
    const CLIProcessor::Options& options = result.options;
    // The path is made absolute and also tidied: "rooms/../second.json" loses its "rooms/.." part.
    EXPECT_EQ(options.application.manifestPath, base + "second.json");
    EXPECT_EQ(options.application.applicationLabel, "Label");
    EXPECT_EQ(options.application.applicationName, "App");
    EXPECT_EQ(options.application.deviceName, "Dev");
    EXPECT_TRUE(options.application.noAutoMapping);
    EXPECT_TRUE(options.renderViewport);
    EXPECT_TRUE(options.disableGraphics);  // the conflict is the server's to report
    EXPECT_TRUE(options.saveRenderTarget);
    // The word after -s is -l, an option, so it is not taken as the folder and the default
    // applies.
    EXPECT_EQ(options.renderTargetFolder, GetUserConfigDirectory());
    EXPECT_TRUE(options.loadRoom);
    EXPECT_EQ(options.roomPath, base + "room.zip");
    EXPECT_TRUE(options.loadSession);
    EXPECT_EQ(options.sessionPath, "/abs/s.session");
    EXPECT_TRUE(options.keepDumpable);
    EXPECT_FALSE(options.application.help);

    // The device application gets its parameters through this call, so they have to agree with the
    // application part of the options.
    const sd::DeviceApplicationParams params = processor.GetDeviceApplicationParams();
    EXPECT_EQ(params.manifestPath, options.application.manifestPath);
    EXPECT_EQ(params.applicationLabel, "Label");
    EXPECT_EQ(params.applicationName, "App");
    EXPECT_EQ(params.deviceName, "Dev");
    EXPECT_TRUE(params.noAutoMapping);
    EXPECT_FALSE(params.help);
}

// Saved render targets go to the folder given with the option (attached, or
// as the word after it unless that is an option), else beside the log file;
// never to the working directory by default.
TEST(CLIProcessorTest, SavedRenderTargetsGoToTheGivenFolderOrTheConfigurationFolder) {
    const std::string cwd = GetFullPath(".");
    const std::string base = cwd.back() == '/' ? cwd : cwd + "/";
    // Each row pairs the words with the folder expected. A folder comes out absolute with one
    // slash at its end, so "/tmp/frames" and "/tmp/frames/" give the same result. In the row with
    // "-V4" the word after -s is an option, so the later "frames" is not the folder; an empty word
    // also falls back to the default.
    const struct {
        std::vector<std::string> words;
        std::string folder;
    } cases[] = {
        {{"-s"}, GetUserConfigDirectory()},
        {{"--save-render-target"}, GetUserConfigDirectory()},
        {{"-sframes"}, base + "frames/"},
        {{"--save-render-target=/tmp/frames/"}, "/tmp/frames/"},
        {{"--save-render-target=/tmp/frames"}, "/tmp/frames/"},
        {{"-s", "frames", "-r"}, base + "frames/"},
        {{"--save-render-target", "/tmp/frames", "-g"}, "/tmp/frames/"},
        {{"-g", "-s", "-r"}, GetUserConfigDirectory()},
        {{"-s", "-V4", "frames"}, GetUserConfigDirectory()},
        {{"-s", ""}, GetUserConfigDirectory()},
    };
    for (const auto& c : cases) {
        CLIProcessor processor;
        const ParseResult result = Parse(processor, c.words);
        ASSERT_TRUE(result.accepted) << ::testing::PrintToString(c.words);
        EXPECT_TRUE(result.options.saveRenderTarget) << ::testing::PrintToString(c.words);
        EXPECT_EQ(result.options.renderTargetFolder, c.folder) << ::testing::PrintToString(c.words);
    }
    // The word taken as the folder is not parsed again: -r after it counts.
    {
        CLIProcessor processor;
        EXPECT_TRUE(Parse(processor, {"-s", "frames", "-r"}).options.renderViewport);
    }
    CLIProcessor processor;
    // Without -s the folder stays empty: the default is filled in only when the option is given.
    EXPECT_TRUE(Parse(processor, {"-r"}).options.renderTargetFolder.empty());
}

TEST(CLIProcessorTest, HelpAndRejectedOptions) {
    // The last number is how many usage screens the parse prints. With "-h --no-such-option" it is
    // 2: one for the help and one for the unknown option, since parsing goes on after -h. A
    // missing value, as for a lone "-m", is rejected with one screen.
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
        EXPECT_EQ(result.options.application.help, test.helpShown);
        EXPECT_EQ(CountUsages(result.output), test.usages);
    }
}

// The help on verbosity is a text of its own: something is printed, but not the usage screen, and
// the parse still counts as accepted with help shown.
TEST(CLIProcessorTest, VerbosityHelpMarksHelpShown) {
    CLIProcessor processor;
    const ParseResult result = Parse(processor, {"-Vh"});
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.options.application.help);
    EXPECT_EQ(CountUsages(result.output), 0u);
    EXPECT_FALSE(result.output.empty());
}

// A value that is present but refused prints no usage screen, unlike the missing values in the
// table above.
TEST(CLIProcessorTest, RejectedLoggingValueFailsWithoutUsage) {
    test::LogRecorder log;
    CLIProcessor processor;
    const ParseResult result = Parse(processor, {"-V", "zz"});
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(CountUsages(result.output), 0u);
}

// Every option the parser takes is on the usage screen.
TEST(CLIProcessorTest, UsageNamesEveryOption) {
    testing::internal::CaptureStdout();
    CLIProcessor::PrintUsage();
    const std::string usage = testing::internal::GetCapturedStdout();
    // The list is kept by hand, so an option is checked only if it stands here. The entry for -s
    // includes its closing bracket, so that the folder must be shown as an optional word after it.
    for (const char* option : {"-h | --help", "-m | --manifest", "-a | --override-app-label", "-o | --no-auto-mapping",
                               "-y | --app-name", "-n | --name", "-V... | --verbosity", "-r | --render-viewport",
                               "-g | --disable-graphics", "-s | --save-render-target] [<folder>]",
                               "-e | --load-session",
                               "-l | --load-room"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

// The -l paragraph names the folder a room archive is unzipped into as the
// loader makes it: below the configuration folder in the user's home, named
// by the archive's name up to its first '.'.
TEST(CLIProcessorTest, UsageNamesTheFolderARoomArchiveUnzipsInto) {
    testing::internal::CaptureStdout();
    CLIProcessor::PrintUsage();
    const std::string usage = testing::internal::GetCapturedStdout();
    std::string folder;
    ASSERT_TRUE(RoomLoader::GetExtractionPath("/rooms/Kitchen.room", folder));
    std::string other;
    // Another directory and another extension with the same base name must give the same folder,
    // so only the archive's name decides it.
    ASSERT_TRUE(RoomLoader::GetExtractionPath("/elsewhere/Kitchen.zip", other));
    EXPECT_EQ(other, folder);
    const std::string home = GetHomeDirectory();
    // A search that may only match at position 0 tests for a prefix. It must hold before the home
    // part is cut off below.
    ASSERT_EQ(folder.rfind(home, 0), 0u) << folder << " not below " << home;
    // Relies on the home path ending in a slash: with "/home/u/" a folder "/home/u/x/Kitchen/"
    // becomes "~/x/Kitchen/".
    std::string said = "~/" + folder.substr(home.size());
    // Searches from the end, so a like-named directory further up the path is left alone. Only the
    // name is replaced and its slash stays, giving "~/x/<name>/" in the example above.
    const size_t name = said.rfind("Kitchen/");
    ASSERT_NE(name, std::string::npos) << said;
    said.replace(name, std::string("Kitchen").size(), "<name>");
    const size_t at = usage.find("[-l | --load-room]");
    ASSERT_NE(at, std::string::npos) << usage;
    // Cuts from the option's heading to the next blank line. If no blank line follows, the length
    // is huge and substr stops at the end of the text.
    const std::string paragraph = usage.substr(at, usage.find("\n\n", at) - at);
    EXPECT_NE(paragraph.find("(this will unzip <name>.room or <name>.zip\n"), std::string::npos) << paragraph;
    EXPECT_NE(paragraph.find("into " + said + ")"), std::string::npos) << paragraph << "\nlacks " << said;
    // Looks through the whole usage text, not just the -l paragraph, so the phrase may not turn up
    // under another option either.
    EXPECT_EQ(usage.find("parent folder"), std::string::npos) << usage;
}

}  // namespace
}  // namespace qv
