// ServerDeviceKind: how one simulated device kind plugs into the server: its
// type, the runner that starts its device with the server's command handler
// and serializer, and the gizmos it adds to the scene. ServerDeviceKinds() is
// the list the server walks.
#pragma once

#include <memory>
#include <span>

#include <sparsedevice/manifestprocessor.h>
#include <sparsedevicehelpers/sparsedevicemule.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

namespace qv {

class DorvaleServer;

// The runner of one kind's device as a server holds it: one per registered
// kind, made with the server and destroyed with it.
//
// Threads: Start and Stop run on the main thread (the manifest walk, the
// destructor); GetDevice on any thread, and the caller keeps the device only
// while it uses it.
class AServerKindRunner {
public:
    virtual ~AServerKindRunner() = default;
    // Starts the kind's device for entry, listed with the application's
    // devices when it started; whether it started (a failure is logged).
    virtual bool Start(const sd::ManifestProcessor::ManifestData& entry) = 0;
    // Stops the device and joins its thread; nothing when it does not run.
    virtual void Stop() = 0;
    // The running device; empty while it does not run.
    virtual std::shared_ptr<sd::SparseDevice> GetDevice() const = 0;
};

// A kind's start: builds the server's handler and serializer for the kind
// and passes them, with entry, to DorvaleServer::RunDevice on mule; whether
// the device started.
template <typename Device>
using KindStart = bool (*)(DorvaleServer& server, sd::SparseDeviceMule<Device>& mule,
                           const sd::ManifestProcessor::ManifestData& entry);

// The usual runner: a SparseDeviceMule of the kind's device and the kind's
// start.
template <typename Device>
class ServerKindRunner : public AServerKindRunner {
public:
    // server outlives the runner.
    ServerKindRunner(DorvaleServer& server, KindStart<Device> start) : m_server(server), m_start(start) {}

    bool Start(const sd::ManifestProcessor::ManifestData& entry) override { return m_start(m_server, m_mule, entry); }
    void Stop() override { m_mule.StopDevice(); }
    std::shared_ptr<sd::SparseDevice> GetDevice() const override { return m_mule.GetDevice().lock(); }

private:
    DorvaleServer& m_server;
    KindStart<Device> m_start;
    sd::SparseDeviceMule<Device> m_mule;
};

// The makeRunner of a kind with the usual runner.
template <typename Device, KindStart<Device> start>
std::unique_ptr<AServerKindRunner> MakeKindRunner(DorvaleServer& server) {
    return std::make_unique<ServerKindRunner<Device>>(server, start);
}

// Where a kind's gizmos go among the server's own default gizmos, which the
// scene draws in the order they were added.
enum class KindGizmoPlace {
    BeforeCameraGizmos,  // before the cameras' frustums and pivot points
    BeforeViewGrid,      // after the compass
    Last,                // after the view grid
};

// One kind's registration with the server.
struct ServerDeviceKind {
    // The kind; a manifest entry whose "DeviceType" names it starts its
    // runner.
    SparseDeviceType type;
    // Makes the kind's runner for server; called once, in the server's
    // constructor.
    std::unique_ptr<AServerKindRunner> (*makeRunner)(DorvaleServer& server);
    // Adds the kind's gizmos (and the trackers they follow) to the server's
    // scene, on the main thread during initialisation, once the devices run;
    // logs and skips them when the kind's device does not run. Null for a
    // kind without gizmos.
    void (*initGizmos)(DorvaleServer& server) = nullptr;
    KindGizmoPlace gizmoPlace = KindGizmoPlace::Last;
};

// The kinds the server runs, each once; the server walks them in this order.
std::span<const ServerDeviceKind> ServerDeviceKinds();

}  // namespace qv
