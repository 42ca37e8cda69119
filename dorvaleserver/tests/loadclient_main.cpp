// dorvale-loadclient: a client of the server's load commands that shares no
// code with the server: plain ZeroMQ sockets and the protocol messages. It
// runs one step and prints its outcome on one line:
//
//   room <path>     loads a room, waits until no load runs and prints
//                   "loaded" or "load errors: <the errors the server kept>"
//                   ("refused: <error>" when the load did not start);
//   add <path>      the same for a room added beside what the scene holds
//                   (nothing is cleared, so loads at once do not cancel
//                   one another);
//   session <path>  the same for a session;
//   model <path>    the same for a model added to the scene;
//   clear           clears the scene and prints "cleared";
//   start-adds <path>...
//                   adds the rooms one after another over its one
//                   connection (the server sees one client), waiting for
//                   none of them, and prints "started <n>" (the loads the
//                   server started).
//
// Usage: dorvale-loadclient <hub address> <device name> <step> [path...]
// Exit code 0 when the server answered every request (whatever the load's
// outcome); otherwise what went wrong is printed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "dorvale.pb.h"
#include "hvx.pb.h"

#include "zmqclient.h"

namespace {

using qv::testclient::Connection;
using qv::testclient::Endpoint;
using qv::testclient::FindDevice;

constexpr const char* kSender = "dorvale-loadclient";

int Fail(const std::string& what) {
    std::fprintf(stderr, "dorvale-loadclient: %s\n", what.c_str());
    return 1;
}

// Polls until no load runs, gathering the errors each answer hands over.
bool WaitForLoads(Connection& device, std::string& errors) {
    const int polls = static_cast<int>(qv::test::ScaledWaitMs(120000) / 100);
    for (int poll = 0; poll < polls; ++poll) {
        qv::sd::IsLoading::Reply state;
        if (!device.Call(qv::sd::IsLoading(), state)) {
            return false;
        }
        if (!state.load_errors().empty()) {
            errors += (errors.empty() ? "" : "\n") + state.load_errors();
        }
        if (!state.is_loading()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Sends a load request and prints its outcome once every load ended.
template <typename Request>
int Load(Connection& device, const std::string& path) {
    Request request;
    request.set_path(path);
    std::string answerType;
    std::string answer;
    if (!device.Exchange(request, answerType, answer)) {
        return Fail(request.GetTypeName() + ": no answer");
    }
    typename Request::Error refused;
    if (answerType == refused.GetTypeName()) {
        refused.ParseFromString(answer);
        std::printf("refused: %s\n", refused.error_message().c_str());
        return 0;
    }
    if (answerType != typename Request::Reply().GetTypeName()) {
        return Fail(request.GetTypeName() + ": answered " + answerType);
    }
    std::string errors;
    if (!WaitForLoads(device, errors)) {
        return Fail("the load did not end");
    }
    if (errors.empty()) {
        std::printf("loaded\n");
    } else {
        std::printf("load errors: %s\n", errors.c_str());
    }
    return 0;
}

// Adds each room of paths, waiting only for each answer.
int StartAdds(Connection& device, const std::vector<std::string>& paths) {
    int started = 0;
    for (const std::string& path : paths) {
        qv::sd::AddRoom request;
        request.set_path(path);
        std::string answerType;
        std::string answer;
        if (!device.Exchange(request, answerType, answer)) {
            return Fail(request.GetTypeName() + ": no answer");
        }
        started += answerType == qv::sd::AddRoom::Reply().GetTypeName() ? 1 : 0;
    }
    std::printf("started %d\n", started);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string step = argc >= 4 ? argv[3] : "";
    const bool withPath = step == "room" || step == "add" || step == "session" || step == "model";
    if (!(withPath && argc == 5) && !(step == "clear" && argc == 4) && !(step == "start-adds" && argc >= 5)) {
        return Fail("usage: dorvale-loadclient <hub address> <device name> room|add|session|model <path> | clear | "
                    "start-adds <path>...");
    }
    const std::string hubEndpoint = Endpoint(argv[1]);
    if (hubEndpoint.empty()) {
        return Fail("the hub address is not a SOCKET address");
    }
    zmq::context_t context(1);
    const std::string deviceEndpoint = FindDevice(context, hubEndpoint, kSender, argv[2], qv::sd::IsLoading(),
                                                  qv::sd::IsLoading::Reply().GetTypeName());
    if (deviceEndpoint.empty()) {
        return Fail("the device never answered");
    }
    Connection device(context, deviceEndpoint, kSender);
    if (step == "room") {
        return Load<qv::sd::LoadRoom>(device, argv[4]);
    }
    if (step == "add") {
        return Load<qv::sd::AddRoom>(device, argv[4]);
    }
    if (step == "session") {
        return Load<qv::sd::LoadSession>(device, argv[4]);
    }
    if (step == "model") {
        return Load<qv::sd::LoadModel>(device, argv[4]);
    }
    if (step == "start-adds") {
        return StartAdds(device, std::vector<std::string>(argv + 4, argv + argc));
    }
    qv::sd::ClearScene::Reply cleared;
    if (!device.Call(qv::sd::ClearScene(), cleared)) {
        return Fail("the scene was not cleared");
    }
    std::printf("cleared\n");
    return 0;
}
