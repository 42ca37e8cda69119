// The sample application as a child process, and a client of its devices.
#include <sampledeviceapp/sampleprocess.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hvxrequests.pb.h"

#include <messaging/amessagepipeprovider.h>
#include <utils/osutils.h>
#include <utils/processfactory.h>
#include <utilstestsupport/testwaits.h>

namespace sample::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string SampleProcess::ExecutablePath() { return SAMPLEDEVICEAPP_PATH; }

// The input pipe is closed before m_process is destroyed, and the manifest file goes last, after a
// child that still runs has been told to end.
SampleProcess::~SampleProcess() {
    CloseInput();
    if (m_process && m_process->IsRunning()) {
        m_process->Kill();
    }
    if (!m_manifestPath.empty()) {
        qv::RemoveFile(m_manifestPath);
    }
}

bool SampleProcess::Start(const Settings& settings) {
    std::vector<std::string> arguments{ExecutablePath()};
    if (!settings.manifestText.empty()) {
        // The path is kept in a member because the child reads the file after Start returns; the
        // destructor removes it.
        m_manifestPath = standin::test::UsePrivateHome() + standin::test::UniqueName("manifest") + ".json";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child is spawned.
        std::ofstream(m_manifestPath) << settings.manifestText;
        arguments.push_back("-m");
        arguments.push_back(m_manifestPath);
    }
    arguments.insert(arguments.end(), settings.arguments.begin(), settings.arguments.end());
    // Writing to a child that ended must not end this process.
    signal(SIGPIPE, SIG_IGN);
    // A failed spawn surfaces as an exception and becomes false here. On a first Start, m_process
    // then stays null, so Id gives 0 and WaitForExit gives -1.
    try {
        m_process = std::make_unique<qv::Process>(qv::ProcessFactory(arguments)
                                                      .AddEnvironment(settings.environment)
                                                      .WithInputPipe()
                                                      .CaptureOutput()
                                                      .Spawn());
    } catch (const std::exception& error) {
        fprintf(stderr, "SampleProcess: cannot start %s: %s\n", ExecutablePath().c_str(), error.what());
        return false;
    }
    m_input = m_process->GetInputFileDescriptor();
    return m_input != nullptr;
}

// The flush pushes the line out of the stdio buffer at once. Because Start ignores SIGPIPE, a
// write to an ended child makes a call fail, and so returns false, instead of killing the test.
bool SampleProcess::SendLine(const std::string& line) {
    return m_input != nullptr && fprintf(m_input, "%s\n", line.c_str()) > 0 && fflush(m_input) == 0;
}

// Clearing the pointer makes a second call do nothing, so a test may close the input and the
// destructor can still call this.
void SampleProcess::CloseInput() {
    if (m_input != nullptr) {
        fclose(m_input);
        m_input = nullptr;
    }
}

uint32_t SampleProcess::Id() const { return m_process ? m_process->GetId() : 0; }

bool SampleProcess::Signal(int signalNumber) {
    return m_process && kill(static_cast<pid_t>(m_process->GetId()), signalNumber) == 0;
}

bool SampleProcess::IsRunning() const { return m_process && m_process->IsRunning(); }

// The result is stored before its kind is checked, so Output() has whatever Wait returned even
// when this gives -1. The timeout is scaled first.
int SampleProcess::WaitForExit(int64_t timeoutMs) {
    if (!m_process) {
        return -1;
    }
    m_result = m_process->Wait(qv::test::ScaledWaitMs(timeoutMs));
    if (m_result.kind != qv::ProcessResult::Exited) {
        return -1;
    }
    return m_result.code;
}

// Looks before it sleeps, so a request recorded before the call is found at once, even with a
// timeout of 0.
bool WaitForRequest(const standin::test::HubProcess& hub, const std::string& typeName, int64_t timeoutMs) {
    qv::test::ScaledDeadline deadline(timeoutMs);
    do {
        if (hub.CountRecordedRequests(typeName) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (!deadline.Passed());
    return false;
}

DeviceClient::DeviceClient(const qv::ServerDescriptor& hub) : m_hub(hub.address, kTimeoutMs) {}

// A failed hub call counts as "not known yet" and is retried every 20 ms. The first successful
// reply settles the result, whether or not a client comes back. Call needs a true result from here
// first, since m_device is null until then.
bool DeviceClient::Connect(const std::string& deviceName, int64_t timeoutMs) {
    qv::hvx::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    request.set_client_name("test");
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(qv::test::ScaledWaitMs(timeoutMs));
    do {
        qv::hvx::GetDeviceRequestReplyAddress_Reply reply;
        if (m_hub.Call(request, reply)) {
            m_device = m_hub.Provider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()),
                                                               "device." + deviceName);
            return m_device != nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

}  // namespace sample::test
