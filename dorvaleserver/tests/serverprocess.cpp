// ServerProcess: start, console, signals and exit of the built server.
#include "serverprocess.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include <hubstandin/hubclient.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <sampleroom/sampleroomlayout.h>
#include <utils/osutils.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utilstestsupport/testwaits.h>

#include "dorvale.pb.h"
#include "hvxrequests.pb.h"
#include "sparsedevicerequests.pb.h"
#include "stats.pb.h"

namespace qv::test {

// The input stream is closed here and nowhere else in the class, so it stays open after
// WaitForExit; the child sees the end of its input before it is killed.
ServerProcess::~ServerProcess() {
    if (m_input != nullptr) {
        fclose(m_input);
    }
    // Reaped even when it ended already.
    if (m_process) {
        m_process->Kill();
    }
}

size_t DefaultManifestDeviceCount() {
    const std::string executable = ServerProcess::ExecutablePath();
    // The part up to the last '/' is kept: "/a/b/server" gives "/a/b/data/...". Without a '/',
    // rfind gives npos, npos + 1 is 0, and the path becomes relative, "data/...".
    const std::string path =
        executable.substr(0, executable.rfind('/') + 1) + "data/DorvaleServerMultiDeviceManifest.json";
    std::ifstream file(path);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    // The checks run left to right: nothing is parsed from a file that did not open, and
    // "Manifests" is looked up only in a root that parsed. A missing member reads as null, which
    // is no array, so it fails here too.
    if (!file || !Json::parseFromStream(builder, file, &root, &errors) || !root["Manifests"].isArray()) {
        ADD_FAILURE() << "cannot read " << path << " " << errors;
        return 0;
    }
    return root["Manifests"].size();
}

Json::Value RoomlessSettings() {
    Json::Value settings;
    settings["DefaultRoomPath"] = "";
    return settings;
}

// The built manifest is read whole, changed in memory and written to path; the built file itself
// stays as it is, so other tests still find its defaults.
bool WriteServerManifest(const std::string& path, const Json::Value& settings) {
    const std::string executable = ServerProcess::ExecutablePath();
    std::ifstream in(executable.substr(0, executable.rfind('/') + 1) + "data/DorvaleServerMultiDeviceManifest.json");
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    // There is no separate check that the file opened: a stream without text is no valid JSON, so
    // a missing file ends here as well.
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root["Manifests"].isArray()) {
        ADD_FAILURE() << "cannot read the built multi-device manifest: " << errors;
        return false;
    }
    // An entry's own scalars win over those its includes bring.
    for (Json::Value& entry : root["Manifests"]) {
        const Json::Value& includes = entry["Includes"];
        // The server device's entry is known by its single include. The size is tested before
        // includes[0] is read, and entries with other or further includes keep their settings.
        if (includes.isArray() && includes.size() == 1 && includes[0].asString() == "DorvaleServerSparseDevice.json") {
            // The member is replaced, not merged: settings the entry itself had before are gone
            // unless the caller passes them again.
            entry["ConfigurationSettings"] = settings;
        }
    }
    std::ofstream out(path);
    out << root;
    if (!out.good()) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    return true;
}

// The default manifest and the sample room are looked up beside this path, also when
// Settings::executable makes Start run another server.
std::string ServerProcess::ExecutablePath() {
    return DORVALESERVER_PATH;
}

// The command line is the launcher, then the executable, then the arguments: a launcher {"a", "b"}
// and arguments {"-g"} give a, b, the server's path, -g. Start itself fails no test; callers check
// its result.
bool ServerProcess::Start(const Settings& settings) {
    std::vector<std::string> arguments = settings.launcher;
    arguments.push_back(settings.executable.empty() ? ExecutablePath() : settings.executable);
    arguments.insert(arguments.end(), settings.arguments.begin(), settings.arguments.end());
    try {
        ProcessFactory factory(arguments);
        // SendLine writes to the input pipe asked for here, and Output relies on the captured
        // output.
        factory.AddEnvironment(settings.environment).CaptureOutput().WithInputPipe();
        if (!settings.workingDirectory.empty()) {
            factory.SetWorkingDirectory(settings.workingDirectory);
        }
        m_process = std::make_unique<Process>(factory.Spawn());
    } catch (const ProcessException& exception) {
        // With a launcher set, the name printed is the launcher's, since that is the program being
        // spawned.
        fprintf(stderr, "Failed to start %s: %s\n", arguments.front().c_str(), exception.what());
        return false;
    }
    m_input = m_process->GetInputFileDescriptor();
    // False here means that the child runs but has no console; the destructor still kills it.
    return m_input != nullptr;
}

bool ServerProcess::SendLine(const std::string& line) {
    if (m_input == nullptr) {
        return false;
    }
    // An empty line counts as written too, because the newline alone makes fprintf return 1.
    const bool written = fprintf(m_input, "%s\n", line.c_str()) > 0;
    // The flush comes first in the condition so that it runs whatever fprintf returned; without it
    // the line could stay in the stream's buffer and the server would not see it. Writing to an
    // ended child raises SIGPIPE, which MakeWorkDirectory sets to be ignored.
    return fflush(m_input) == 0 && written;
}

// True means that the signal was sent, not that the child has acted on it; WaitForExit tells how
// it ended.
bool ServerProcess::Signal(int signalNumber) {
    return m_process && kill(static_cast<pid_t>(m_process->GetId()), signalNumber) == 0;
}

// INT32_MIN lies outside the 0 to 255 of exit codes, so it cannot be taken for one. Both ways out
// of the wait store m_result, from which Output reads.
int ServerProcess::WaitForExit(int64_t timeoutMs) {
    if (!m_process) {
        return INT32_MIN;
    }
    ProcessResult result = m_process->Wait(qv::test::ScaledWaitMs(timeoutMs));
    if (result.kind == ProcessResult::Running) {
        result = m_process->Kill();
        m_result = result;
        // The kind of the killed child's result is not looked at: one that ended just between the
        // wait and the kill still counts as late.
        return INT32_MIN;
    }
    m_result = result;
    return result.kind == ProcessResult::Exited ? result.code : INT32_MIN;
}

size_t CountRequests(standin::test::HubProcess& hub, const std::string& typeName) {
    return hub.CountRecordedRequests(typeName);
}

// The record is read before the deadline is looked at, and it reaches back to the hub's start: a
// request that came before this call ends the wait at once.
bool WaitForRequest(standin::test::HubProcess& hub, const std::string& typeName, int64_t timeoutMs) {
    qv::test::ScaledDeadline deadline(timeoutMs);
    while (CountRequests(hub, typeName) == 0) {
        if (deadline.Passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

// The events of one type the server published through the hub so far.
template <typename Event>
std::vector<Event> SentEvents(standin::test::HubProcess& hub) {
    // Each call goes through the hub's whole record again, so the events come in the record's
    // order and include those of earlier loads.
    std::vector<Event> events;
    for (const standin::RecordedRequest& request : hub.ReadRecordedRequests()) {
        // The record mixes requests of many types; the cast gives null for those that carry no
        // device event.
        auto sent = std::dynamic_pointer_cast<const hvx::SendSparseDeviceEvent>(request.message);
        // The event travels as serialized bytes beside its type's name, so the name has to match
        // before the payload is parsed as Event.
        if (sent && sent->type_name() == Event().GetTypeName()) {
            events.emplace_back();
            events.back().ParseFromString(sent->payload());
        }
    }
    return events;
}

// The count is a total over the hub's record, not of events since the call: a test that saw one
// event and starts a second load must wait for 2.
template <typename Event>
bool WaitForSentEvents(standin::test::HubProcess& hub, size_t count, int64_t timeoutMs) {
    qv::test::ScaledDeadline deadline(timeoutMs);
    while (SentEvents<Event>(hub).size() < count) {
        if (deadline.Passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace

// The templates above stay private to this source; the functions from here on give the tests one
// plain function for each event type.
std::vector<sd::RoomLoadCompletedEvent> RoomEvents(standin::test::HubProcess& hub) {
    return SentEvents<sd::RoomLoadCompletedEvent>(hub);
}

bool WaitForRoomEvent(standin::test::HubProcess& hub, size_t count, int64_t timeoutMs) {
    return WaitForSentEvents<sd::RoomLoadCompletedEvent>(hub, count, timeoutMs);
}

std::vector<sd::SessionLoadCompletedEvent> SessionEvents(standin::test::HubProcess& hub) {
    return SentEvents<sd::SessionLoadCompletedEvent>(hub);
}

std::vector<sd::ModelLoadCompletedEvent> ModelEvents(standin::test::HubProcess& hub) {
    return SentEvents<sd::ModelLoadCompletedEvent>(hub);
}

bool WaitForSessionEvent(standin::test::HubProcess& hub, size_t count, int64_t timeoutMs) {
    return WaitForSentEvents<sd::SessionLoadCompletedEvent>(hub, count, timeoutMs);
}

namespace {

// A request-reply pipe to the server device, asked of the hub through
// client, which owns it; null when the hub gave no address.
AMessagePipeRequestReply* ServerDevicePipe(standin::test::HubClient& client, const std::string& name) {
    hvx::GetDeviceRequestReplyAddress addressRequest;
    addressRequest.set_device_name("DorvaleServer");
    addressRequest.set_flag(false);
    hvx::GetDeviceRequestReplyAddress_Reply address;
    // The call is made only on a valid client; either failure gives null, which both callers turn
    // into false.
    if (!client.IsValid() || !client.Call(addressRequest, address)) {
        return nullptr;
    }
    return client.Provider()->GetRequestReplyClient(MessageAddress::FromString(address.address()),
                                                    standin::test::UniqueName(name));
}

}  // namespace

// The server's count at the start is the base: with 120 samples then and frames 10, the wait ends
// at 130. The pipe belongs to client, which therefore has to live until the last question.
bool WaitForServerFrames(standin::test::HubProcess& hub, int64_t frames, int64_t timeoutMs) {
    standin::test::HubClient client(hub.Entry().address);
    AMessagePipeRequestReply* pipe = ServerDevicePipe(client, "frames");
    if (pipe == nullptr) {
        return false;
    }
    // The frame-time samples so far; -1 when the server did not answer.
    const auto counted = [pipe]() -> int64_t {
        sd::RequestStats request;
        sd::RequestStats_Reply reply;
        // One answer may take up to ten seconds, stretched by load, apart from the timeout of the
        // whole wait.
        if (!MessageUtils::SendReceive(pipe, request, reply, ScaledWaitMs(10000))) {
            return -1;
        }
        for (const st::TimerData& timer : reply.stats().timers()) {
            if (timer.name() == "DorvaleServer_FrameDeltaTime") {
                return timer.count();
            }
        }
        // A server that answers without this timer counts as having no samples yet, which is
        // different from giving no answer.
        return 0;
    };
    const int64_t start = counted();
    if (start < 0) {
        return false;
    }
    int64_t now = start;
    const bool ended = WaitUntil(
        [&] {
            now = counted();
            // A missing answer ends the polling at once instead of using up the timeout; the
            // return below tells it from success by the sign of now.
            return now < 0 || now >= start + frames;
        },
        timeoutMs);
    return ended && now >= 0;
}

bool WaitForLoadsToEnd(standin::test::HubProcess& hub, int64_t timeoutMs) {
    standin::test::HubClient client(hub.Entry().address);
    AMessagePipeRequestReply* pipe = ServerDevicePipe(client, "loads");
    if (pipe == nullptr) {
        return false;
    }
    bool answered = true;
    const bool ended = WaitUntil(
        [&] {
            sd::IsLoading request;
            sd::IsLoading::Reply reply;
            answered = MessageUtils::SendReceive(pipe, request, reply, ScaledWaitMs(10000));
            // No answer stops the wait as well, so ended alone does not mean that the loads are
            // over; answered has to be checked with it.
            return !answered || !reply.is_loading();
        },
        timeoutMs);
    return ended && answered;
}

bool ReadTga(const std::string& path, TgaImage& image) {
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The size is tested first, as the header takes 18 bytes and is indexed here. Type 2 is
    // uncompressed true colour, and byte 16 holds the bits per pixel.
    if (bytes.size() < 18 || bytes[2] != 2 || bytes[16] != 32) {
        return false;
    }
    // Sizes are stored low byte first: the bytes 128 and 7 give 128 + 7 * 256 = 1920.
    image.width = bytes[12] | (bytes[13] << 8);
    image.height = bytes[14] | (bytes[15] << 8);
    // Byte 0 is the length of an optional id text between the header and the pixels.
    const size_t start = 18 + bytes[0];
    const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    // A 2 x 2 image without id needs 18 + 16 = 34 bytes; more is accepted, less is refused. Width
    // and height are already set by then, while the pixels are still the caller's old ones.
    if (bytes.size() < start + count * 4) {
        return false;
    }
    image.pixels.resize(count);
    // The four bytes of a pixel are taken as they stand, in the file's row order, so the first one
    // is the lowest eight bits on a little-endian machine.
    memcpy(image.pixels.data(), bytes.data() + start, count * 4);
    return true;
}

// A replacement shows as a new inode at the path; a file rewritten in place keeps its inode and
// does not count. Several replacements between two looks count as one, so the server may have
// written more frames than were counted.
bool WaitForFrameFiles(const std::string& path, int frames, int64_t timeoutMs) {
    qv::test::ScaledDeadline deadline(timeoutMs);
    struct stat seen {};
    bool known = stat(path.c_str(), &seen) == 0;
    for (int replaced = 0; replaced < frames;) {
        if (deadline.Passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        struct stat now {};
        // While no file stands at the path, the last inode seen is kept for the next comparison.
        if (stat(path.c_str(), &now) != 0) {
            continue;
        }
        // When there was no file at the start, its first appearance counts: with frames 2, the new
        // file makes 1 and its first replacement 2.
        if (!known || now.st_ino != seen.st_ino) {
            seen = now;
            known = true;
            ++replaced;
        }
    }
    return true;
}

std::string SampleRoomPath() {
    return GetDirectoryName(ServerProcess::ExecutablePath()) + "data/" + sampleroom::kDataRelativePath;
}

std::string CopySampleRoom(const std::string& name) {
    const std::string sampleRoom = SampleRoomPath();
    // The unique file name also gives the copy an unpack folder of its own, since that folder is
    // named after the archive (see ForgetUnpackedRoom).
    const std::string copy = standin::test::UsePrivateHome() + standin::test::UniqueName(name) + ".room";
    std::ifstream in(sampleRoom, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    // Inserting a stream buffer that yields no characters sets the output's fail bit, so an empty
    // source is reported like an unreadable one.
    if (!in.good() || !(out << in.rdbuf())) {
        ADD_FAILURE() << "cannot copy " << sampleRoom << " to " << copy;
        return "";
    }
    return copy;
}

bool ForgetUnpackedRoom(const std::string& archivePath) {
    const std::string name = GetFileName(archivePath);
    // The folder's name is the file name up to its first '.': "My.Test.room" gives "My", and a
    // name without a dot is taken whole.
    const std::string folder = standin::test::UsePrivateHome() + ".config/qvhvx/" + name.substr(0, name.find('.'));
    std::ostringstream errors;
    if (!RemoveDirectoryRecursive(folder, errors)) {
        ADD_FAILURE() << "cannot remove " << folder << ": " << errors.str();
        return false;
    }
    return true;
}

std::string MakeWorkDirectory(const std::string& workName) {
    // This holds for the whole test process and is not undone afterwards.
    signal(SIGPIPE, SIG_IGN);
    const std::string workDirectory = standin::test::UsePrivateHome() + standin::test::UniqueName(workName) + "/";
    // mkdir also fails when the directory exists, so a test does not start on another run's
    // leftovers.
    if (mkdir(workDirectory.c_str(), 0700) != 0) {
        ADD_FAILURE() << "cannot make the work directory " << workDirectory;
        return {};
    }
    return workDirectory;
}

void StartHubAndServer(standin::test::HubProcess& hub, ServerProcess& server, const std::string& workDirectory,
                       std::vector<std::string> arguments, std::vector<std::string> environment) {
    // The hub comes first because the server finds it by the name passed in its environment. A
    // failed ASSERT leaves only this function, so callers have to check for fatal failures
    // themselves.
    ASSERT_TRUE(hub.Start(standin::test::HubProcess::Settings()));
    ServerProcess::Settings settings;
    settings.arguments = std::move(arguments);
    settings.environment = std::move(environment);
    settings.environment.push_back("QV_HVX_NAME=" + hub.Entry().name);
    settings.workingDirectory = workDirectory;
    ASSERT_TRUE(server.Start(settings));
    ASSERT_TRUE(WaitForRequest(hub, "qv.hvx.ReportDeviceApplicationInitialized")) << "server not initialised";
}

void RunClientAgainstServer(const std::string& clientPath, const std::vector<std::string>& arguments,
                            const std::string& workName, const ClientRunOptions& options) {
    constexpr int64_t kExitTimeoutMs = 30000;
    // The server's exit code is the number of devices it started, so a good run ends with 1, not
    // 0.
    constexpr int kDevicesStarted = 1;
    const std::string workDirectory = MakeWorkDirectory(workName);
    ASSERT_FALSE(workDirectory.empty());

    // Declared before the server so that it is destroyed after it: on an early return the server
    // is killed while its hub still stands.
    standin::test::HubProcess hub;
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, workDirectory, options.serverArguments));
    if (options.waitForDefaultRoom) {
        ASSERT_TRUE(WaitForRoomEvent(hub, 1, options.clientTimeoutMs)) << "the default room was not loaded";
    }

    std::vector<std::string> command = {clientPath, hub.Entry().address.ToString()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessFactory factory(command);
    factory.CaptureOutput();
    Process client = factory.Spawn();
    ProcessResult result = client.Wait(qv::test::ScaledWaitMs(options.clientTimeoutMs));
    if (result.kind == ProcessResult::Running) {
        result = client.Kill();
    }
    // These are EXPECTs so that a failed client does not keep the server from being quit and its
    // exit code checked below.
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    EXPECT_EQ(result.code, 0) << "the client's output:\n" << result.standardOutput << result.standardError;
    const bool clientFailed = result.kind != ProcessResult::Exited || result.code != 0;
    if (options.clientOutput != nullptr) {
        *options.clientOutput = result.standardOutput;
    }

    ASSERT_TRUE(server.SendLine("q"));
    const int serverExit = server.WaitForExit(kExitTimeoutMs);
    EXPECT_EQ(serverExit, kDevicesStarted) << server.Output();
    // What the server said while the client failed (a load error, a device
    // that did not start) is what tells why.
    if (clientFailed && serverExit == kDevicesStarted) {
        // With a wrong exit code the output was already shown by the check above; this condition
        // keeps it from being printed twice.
        ADD_FAILURE() << "the server's output while the client failed:\n" << server.Output();
    }
}

// A failure here is not fatal: the caller goes on and gets the result, with the output, in that
// case too.
ProcessResult FinishClient(Process& client, int64_t timeoutMs) {
    ProcessResult result = client.Wait(ScaledWaitMs(timeoutMs));
    if (result.kind == ProcessResult::Running) {
        result = client.Kill();
    }
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    EXPECT_EQ(result.code, 0) << result.standardOutput << result.standardError;
    return result;
}

void RunSampleRoomClient(const std::string& clientPath, const std::string& workName, bool graphics,
                         const std::vector<std::string>& expectedLines, int64_t clientTimeoutMs) {
    ClientRunOptions options;
    std::vector<std::string> arguments;
    if (!graphics) {
        options.serverArguments = {"-g"};
        // The copy's path is the client's only argument after the hub's address; with graphics on
        // it gets none.
        const std::string copy = CopySampleRoom(workName + "Room");
        ASSERT_FALSE(copy.empty());
        arguments.push_back(copy);
    }
    options.clientTimeoutMs = clientTimeoutMs;
    std::string output;
    // The options keep only a pointer, so output has to outlive the run.
    options.clientOutput = &output;
    RunClientAgainstServer(clientPath, arguments, workName, options);
    for (const std::string& line : expectedLines) {
        // The added newline ties the match to the end of a line: "count 1" is not found in "count
        // 12".
        EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << " missing in:\n" << output;
    }
}

}  // namespace qv::test
