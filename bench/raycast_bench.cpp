// Raycast queries on the sample room, observed whole from its centre (block
// size 1.0, FullMesh and FullBlock capture):
// - latency from sending a QVRaycastRequest to a raycast device (in this
//   process, with the server's handler, on an in-process stand-in hub) to
//   receiving its result from the hub's broadcast, per update rate of the
//   device (the manifest's 60 Hz, and "unlimited");
// - the cast alone, in this process, as the reference: tracker made, cast
//   and collected, as the handler does between the answer and the publish.
// Both for a single ray and a 64 x 64 fan (the largest fan accepted) along
// +x from (0, 1.25, 0) onto the +x wall.
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>

#include "channels.pb.h"
#include "hvxrequests.pb.h"
#include "raycast.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <raycastsparsedevice/raycastsparsedevice.h>
#include <sampleroom/sampleroomlayout.h>
#include <sparsedevice/ieventsender.h>
#include <sparsedevicehelpers/sparsedevicemule.h>
#include <utils/stringutils.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvaleraycastcommandhandler.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/geometrycachedata.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/trackers/raycasttracker.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

#include "sampleroombench.h"

namespace {

using namespace qv;

sd::QVRaycastRequest Request(uint32_t columns, uint32_t rows, float fovDegrees) {
    sd::QVRaycastRequest request;
    sd::QVRaycastQuery* query = request.mutable_query();
    auto set = [](math::QVVec3f* out, float x, float y, float z) {
        out->set_x(x);
        out->set_y(y);
        out->set_z(z);
    };
    set(query->mutable_origin(), 0.0f, 1.25f, 0.0f);
    set(query->mutable_direction(), 1.0f, 0.0f, 0.0f);
    set(query->mutable_up_vector(), 0.0f, 1.0f, 0.0f);
    query->set_columns(columns);
    query->set_rows(rows);
    query->set_horizontal_fov_degrees(fovDegrees);
    query->set_reserved_flag(false);
    return request;
}

// The sample room loaded into a server object that is not started, observed
// from its centre through eight headings at five pitches.
struct Room {
    DorvaleServer server;
    std::shared_ptr<MeshingCamera> camera;

    Room() {
        server.GetSensing().GetObservedGeometrySettings().SetCaptureMode(kCaptureModeFullMesh | kCaptureModeFullBlock);
        bench::LoadSampleRoom(server, QV_SAMPLEROOM_ARCHIVE);
        camera = std::make_shared<MeshingCamera>(&server.GetScene(), "DeviceViewCamera", 64, 64, 45.0f, 0.1f, 100.0f,
                                                 224, 172, 45.0f, 0.3f, 4.0f);
        camera->InitChildren();
        camera->SetWorldPosition({0.0f, sampleroom::kHeight / 2.0f, 0.0f});
        std::shared_ptr<ObservedGeometryCache> cache = server.GetSensing().GetObservedGeometryCache();
        for (float pitch : {0.0f, 0.6f, -0.6f, 1.3f, -1.3f}) {
            for (int heading = 0; heading < 8; ++heading) {
                const float yaw = heading * glm::quarter_pi<float>();
                const glm::vec3 forward(std::cos(pitch) * std::cos(yaw), std::sin(pitch),
                                        std::cos(pitch) * std::sin(yaw));
                camera->SetWorldRotation(glm::quatLookAt(forward, glm::vec3(0, 1, 0)));
                cache->CaptureFromCamera(camera);
                cache->WaitForJobs();
            }
        }
    }
    ~Room() {
        server.GetSensing().GetObservedGeometryCache()->Shutdown();
    }
};

Room& GetRoom() {
    static Room room;
    return room;
}

// A raycast device with the server's handler on an in-process hub, a client
// of its pipe and a listener of its results.
struct Device {
    std::unique_ptr<standin::test::InProcessHub> hub;
    std::unique_ptr<standin::test::HubClient> client;
    sd::SparseDeviceMule<sd::RaycastSparseDevice> mule;
    AMessagePipeRequestReply* requests = nullptr;  // the client's
    AMessagePipeEventListener* results = nullptr;   // the client's

    explicit Device(const char* rate) {
        Room& room = GetRoom();
        hub = std::make_unique<standin::test::InProcessHub>();
        if (!hub->Start()) {
            std::abort();
        }
        hub->ExportAddress();
        client = std::make_unique<standin::test::HubClient>(hub->Addresses().request);
        sd::ManifestProcessor manifest;
        std::ifstream file(QV_SOURCE_DATA_DIR "/RaycastSparseDevice.json");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::string name = std::string("RaycastBench") + rate;
        // A number stays a number; a rate name is text.
        const bool named = std::string(rate) != "60";
        ReplaceAll(text, "\"UpdateHertz\": 60",
                   std::string("\"UpdateHertz\": ") + (named ? "\"" : "") + rate + (named ? "\"" : ""));
        ReplaceAll(text, "\"DeviceName\": \"Raycast\"", "\"DeviceName\": \"" + name + "\"");
        if (!manifest.ProcessManifestString(text)) {
            std::abort();
        }
        std::shared_ptr<MeshingCamera> camera = room.camera;
        if (!mule.StartDevice(manifest.GetData(), nullptr,
                              std::make_unique<DorvaleRaycastCommandHandler>(&room.server.GetScene(),
                                                                             [camera] { return camera; }))) {
            std::abort();
        }
        hvx::GetDeviceRequestReplyAddress where;
        where.set_device_name(name);
        where.set_flag(false);
        hvx::GetDeviceRequestReplyAddress_Reply address;
        if (!client->Call(where, address)) {
            std::abort();
        }
        requests = client->Provider()->GetRequestReplyClient(MessageAddress::FromString(address.address()),
                                                             standin::test::UniqueName("raycastbench"));
        results = client->Listen(hub->Addresses().broadcast, "qv.ch.RaycastResultsDataEvent");
        if (requests == nullptr || results == nullptr) {
            std::abort();
        }
    }
    ~Device() { mule.StopDevice(); }

    bool Send(const sd::QVRaycastRequest& request, sd::QVRaycastRequest::Reply& reply) {
        AMessageContext* context = requests->GetMessageContext();
        std::unique_ptr<AMessage> message(requests->CreateMessage());
        if (!context->EncodeMessage(&request, message.get())) {
            return false;
        }
        message->SetTypeName(request.GetTypeName());
        if (!requests->SendNext(message.get(), 5000, nullptr)) {
            return false;
        }
        std::unique_ptr<AMessage> answer(requests->ReceiveNext(5000, nullptr));
        return answer && answer->GetTypeName() == reply.GetTypeName() && context->DecodeMessage(answer.get(), &reply);
    }

    // Sends the request and waits for its result; false when it did not come.
    bool RoundTrip(const sd::QVRaycastRequest& request) {
        sd::QVRaycastRequest::Reply reply;
        if (!Send(request, reply)) {
            return false;
        }
        standin::test::HubClient::RawEvent event;
        ch::RaycastResultsDataEvent result;
        while (client->NextEvent(results, event, 5000)) {
            if (event.typeName == result.GetTypeName() && result.ParseFromString(event.payload) &&
                result.query_handle().handle() == reply.handle().handle()) {
                return result.result().state() == sd::QVRaycastResult::QVRaycastResultState_Hit;
            }
        }
        return false;
    }
};

void SetLabel(benchmark::State& state) {
    state.SetLabel(state.range(0) == 1 ? "single ray" : "64 x 64 fan");
}

sd::QVRaycastRequest RequestOf(const benchmark::State& state) {
    return state.range(0) == 1 ? Request(1, 1, 0.0f) : Request(64, 64, 30.0f);
}

// The devices by rate, made by their first benchmark. main stops them before
// it returns: their device threads and hubs must end before static
// destruction takes the room they cast into and the logger they log to.
std::map<std::string, std::unique_ptr<Device>>& Devices() {
    static std::map<std::string, std::unique_ptr<Device>> devices;
    return devices;
}

void BM_RequestToPublishedResult(benchmark::State& state, const char* rate) {
    std::unique_ptr<Device>& device = Devices()[rate];
    if (!device) {
        device = std::make_unique<Device>(rate);
    }
    const sd::QVRaycastRequest request = RequestOf(state);
    for (auto _ : state) {
        if (!device->RoundTrip(request)) {
            state.SkipWithError("no hit published");
            break;
        }
    }
    SetLabel(state);
}
BENCHMARK_CAPTURE(BM_RequestToPublishedResult, at60Hz, "60")->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RequestToPublishedResult, unlimited, "unlimited")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference: what the handler does between the answer and the publish.
void BM_CastAlone(benchmark::State& state) {
    Room& room = GetRoom();
    const sd::QVRaycastRequest request = RequestOf(state);
    TrackerManager& trackers = *room.server.GetSensing().GetTrackerManager();
    for (auto _ : state) {
        const uint64_t handle = trackers.CreateRaycastTracker(request.query());
        trackers.GetRaycastTracker(handle)->UpdateTracker(room.server.GetScene(), room.camera);
        sd::QVRaycastGetResult::Reply reply;
        trackers.GetRaycastTracker(handle)->GetResult(reply);
        trackers.RemoveRaycastTracker(handle);
        benchmark::DoNotOptimize(reply);
    }
    SetLabel(state);
}
BENCHMARK(BM_CastAlone)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the home directory.
    qv::bench::UsePrivateHome();
    // Made first, so destroyed last: everything below may log until it ends.
    Logger::Get();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Device threads and in-process hubs end here, while the room and the
    // logger still exist.
    Devices().clear();
    return 0;
}
