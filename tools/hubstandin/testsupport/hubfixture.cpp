// Starting the stand-in hub in tests.
#include <hubstandin/hubfixture.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <messaging/messageregistry.h>
#include <messaging/zmqmessagemanager.h>
#include <utils/osutils.h>
#include <utils/processfactory.h>
#include <utils/sharedmemory.h>
#include <utilstestsupport/testwaits.h>

namespace standin::test {

namespace {

// Owned by the process that made the home; children never remove it.
struct PrivateHome {
    std::string path;
    pid_t owner = 0;
    // A forked child inherits a copy of this object and may run its destructor on exit. The
    // process id check keeps it from deleting the home its parent still uses.
    ~PrivateHome() {
        if (!path.empty() && getpid() == owner) {
            std::ostringstream errors;
            qv::RemoveDirectoryRecursive(path, errors);
        }
    }
};

// The value of a lower-case hex digit, or -1 for any other character, 'A' to 'F' included.
int Nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Turns two digits at a time into a byte: "4a" gives 4 * 16 + 10 = 74. Empty text is valid and
// gives no bytes. On a bad digit the bytes decoded so far remain in the output, so it counts only
// when the result is true.
bool FromHex(const std::string& text, std::string& bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = Nibble(text[i]);
        const int low = Nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

}  // namespace

const std::string& UsePrivateHome() {
    // A static local runs the lambda once, even when several threads arrive together, and its
    // destructor removes the directory at exit.
    static PrivateHome home = [] {
        PrivateHome made;
        char pattern[] = "/tmp/qvhubhomeXXXXXX";
        // mkdtemp writes the final name into pattern, which must therefore be a writable array.
        // When it fails, the environment stays as it was and the function returns an empty path.
        if (mkdtemp(pattern) != nullptr) {
            made.path = std::string(pattern) + "/";
            made.owner = getpid();
            unsetenv("USERPROFILE");
            setenv("HOME", pattern, 1);
        }
        return made;
    }();
    return home.path;
}

std::string UniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, the atomic counter separates
    // names within one: for example hub.4711.0, then hub.4711.1, even with different prefixes.
    return prefix + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

HubOptions TestHubOptions(bool inProcess) {
    HubOptions options;
    options.name = UniqueName("hub");
    options.inProcess = inProcess;
    options.port = 0;
    options.heartbeatIntervalMs = 50;
    options.stopGraceMs = 300;
    options.registerServer = !inProcess;
    return options;
}

InProcessHub::InProcessHub(HubOptions options) {
    // Set whatever the caller passed, since options made for a hub process would not fit this
    // class.
    options.inProcess = true;
    m_hub = std::make_unique<StandInHub>(std::move(options));
}

namespace {

struct StoppedHubList {
    std::mutex mutex;
    std::vector<::MessageAddress> addresses;  // guarded by mutex
};

StoppedHubList& StoppedHubs() {
    // Allocated and never deleted, so that a hub destroyed late during exit still finds the list
    // and its mutex.
    static StoppedHubList* list = new StoppedHubList;
    return *list;
}

}  // namespace

InProcessHub::~InProcessHub() {
    // Stopped before its address is listed: from then on a call of ReleaseStoppedHubContexts may
    // release the contexts, which the hub must no longer be using.
    m_hub->Stop();
    StoppedHubList& stopped = StoppedHubs();
    std::lock_guard lock(stopped.mutex);
    stopped.addresses.push_back(m_hub->GetAddresses().request);
}

void ReleaseStoppedHubContexts() {
    // The list is swapped out under the lock and worked through without it, so releasing sockets
    // does not hold up another hub's destructor. Each address is handed out once.
    std::vector<::MessageAddress> addresses;
    {
        StoppedHubList& stopped = StoppedHubs();
        std::lock_guard lock(stopped.mutex);
        addresses.swap(stopped.addresses);
    }
    for (const ::MessageAddress& address : addresses) {
        qv::ZMQMessageManager::Instance().ReleaseMessageContexts(address);
    }
}

bool InProcessHub::Start() { return m_hub->Start(); }

void InProcessHub::ExportAddress() const {
    setenv("QV_HVX_ADDRESS", m_hub->GetAddresses().request.ToString().c_str(), 1);
}

std::string HubProcess::ExecutablePath() { return HVX_STANDIN_PATH; }

HubProcess::~HubProcess() {
    // Closes the command input first, then kills and reaps the child, and only then removes what
    // it left: while it runs it could still create shared objects or write to the record file.
    if (m_input != nullptr) {
        fclose(m_input);
    }
    // Reaped even when it ended already: until then a killed hub still counts
    // as running in the registry of this home.
    if (m_process) {
        m_process->Kill();
        // A killed hub leaves the shared memories and mutexes it made.
        qv::RemoveSharedObjectsStartingWith(SharedObjectPrefix(m_name, static_cast<int>(m_process->GetId())) + ".");
    }
    if (!m_recordFile.empty()) {
        qv::RemoveFile(m_recordFile);
    }
}

// Builds the command line, spawns the child and polls the registry until the child's own entry
// appears. On failure the process object is kept, so the destructor still reaps the child.
bool HubProcess::Start(const Settings& settings) {
    const std::string name = settings.name.empty() ? UniqueName("hubprocess") : settings.name;
    // Kept before the spawn because the destructor derives the prefix of the shared objects from
    // this name and the child's process id.
    m_name = name;
    m_registryName = settings.registryName;
    m_recordFile = UsePrivateHome() + name + ".requests";
    // The launcher comes first and the hub's path follows as its argument. A launcher has to
    // replace itself with the hub and not start it as a child, because the registry entry is
    // accepted only under the process id spawned here.
    std::vector<std::string> arguments = settings.launcher;
    arguments.insert(arguments.end(), {ExecutablePath(),
                                       name,
                                       "0",
                                       "--commands",
                                       "--record",
                                       m_recordFile,
                                       "--heartbeat-interval",
                                       std::to_string(settings.heartbeatIntervalMs),
                                       "--stop-grace",
                                       std::to_string(settings.stopGraceMs)});
    if (!m_registryName.empty()) {
        arguments.push_back("--registry");
        arguments.push_back(m_registryName);
    }
    // Added last, after the standard options.
    arguments.insert(arguments.end(), settings.arguments.begin(), settings.arguments.end());
    // Writing to a child that ended must not end this process.
    signal(SIGPIPE, SIG_IGN);
    try {
        m_process = std::make_unique<qv::Process>(qv::ProcessFactory(arguments).WithInputPipe().Spawn());
    } catch (const std::exception& error) {
        fprintf(stderr, "HubProcess: cannot start %s: %s\n", ExecutablePath().c_str(), error.what());
        return false;
    }
    m_input = m_process->GetInputFileDescriptor();

    // Holds a separately named registry for as long as the loop below uses it through the plain
    // pointer.
    std::unique_ptr<qv::ServerRegistry> own;
    qv::ServerRegistry* registry = &qv::ServerRegistry::Get();
    if (!m_registryName.empty()) {
        own = std::make_unique<qv::ServerRegistry>(m_registryName);
        registry = own.get();
    }
    // Scaled as every wait of the test support: a sanitizer build or a busy
    // machine starts the hub several times slower.
    qv::test::ScaledDeadline deadline(settings.startTimeoutMs);
    while (!deadline.Passed()) {
        // The name alone is not enough: an entry of the same name may belong to another process,
        // so the process id must match too.
        if (registry->FindServer(name, m_entry, 1000) && m_entry.pid == m_process->GetId()) {
            return true;
        }
        // Ends the wait early when the child is gone, for instance after refusing an argument, in
        // place of running into the deadline.
        if (!m_process->IsRunning()) {
            fprintf(stderr, "HubProcess: %s ended before registering\n", name.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fprintf(stderr, "HubProcess: %s did not register in time\n", name.c_str());
    return false;
}

bool HubProcess::SendCommand(const std::string& command) {
    if (m_input == nullptr) {
        return false;
    }
    // The stream is buffered, so the flush is what sends the line to the child. With SIGPIPE
    // ignored, a child that has ended shows up as a failed write and the result is false.
    return fprintf(m_input, "%s\n", command.c_str()) > 0 && fflush(m_input) == 0;
}

bool HubProcess::IsRunning() const { return m_process && m_process->IsRunning(); }

int HubProcess::WaitForExit(int64_t timeoutMs) {
    if (!m_process) {
        return -1;
    }
    const qv::ProcessResult result = m_process->Wait(qv::test::ScaledWaitMs(timeoutMs));
    // Only a normal exit has a code to return. A child that was never started, is still running
    // after the time-out or was ended by a signal gives -1.
    if (result.kind != qv::ProcessResult::Exited) {
        return -1;
    }
    return result.code;
}

void HubProcess::CloseInput() {
    if (m_input != nullptr) {
        fclose(m_input);
        // Cleared so that the destructor does not close the stream a second time and SendCommand
        // returns false from now on.
        m_input = nullptr;
    }
}

int HubProcess::Terminate(int64_t timeoutMs, int signalNumber) {
    if (!m_process) {
        return -1;
    }
    // A child that has ended already gets no signal, but it is still waited for, so its exit code
    // is returned all the same.
    if (m_process->IsRunning()) {
        kill(static_cast<pid_t>(m_process->GetId()), signalNumber);
    }
    return WaitForExit(timeoutMs);
}

// Reads one request per line: type name, route and the payload in hex, separated by tabs. Before
// the first request there may be no file, which gives an empty list.
std::vector<RecordedRequest> HubProcess::ReadRecordedRequests() const {
    std::vector<RecordedRequest> requests;
    std::ifstream file(m_recordFile);
    std::string line;
    while (std::getline(file, line)) {
        const size_t first = line.find('\t');
        // npos is passed on as it is, because npos + 1 wraps to 0 and would start the search again
        // at the beginning of the line.
        const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        RecordedRequest request;
        request.typeName = line.substr(0, first);
        request.route = line.substr(first + 1, second - first - 1);
        std::string payload;
        // A payload that is not valid hex or a type the registry does not know leaves message
        // null, but the request is listed with its type name and route.
        if (FromHex(line.substr(second + 1), payload) && qv::MessageRegistry::IsKnown(request.typeName)) {
            std::unique_ptr<google::protobuf::MessageLite> message = qv::MessageRegistry::Create(request.typeName);
            // Parses leniently and then asks for the required fields, so message is set only for a
            // complete one.
            if (message->ParsePartialFromString(payload) && message->IsInitialized()) {
                request.message = std::move(message);
            }
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

size_t HubProcess::CountRecordedRequests(const std::string& typeName) const {
    size_t count = 0;
    std::ifstream file(m_recordFile);
    std::string line;
    while (std::getline(file, line)) {
        // A line counts as ReadRecordedRequests would list it: three fields.
        const size_t first = line.find('\t');
        // Comparing the tab's position with the length makes the match exact: a longer type that
        // begins with typeName has its tab further on. A line without a tab fails here too, since
        // npos is no real length.
        if (first == typeName.size() && line.compare(0, first, typeName) == 0 &&
            line.find('\t', first + 1) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace standin::test
