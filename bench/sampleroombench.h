// What the benchmarks on the sample room share: scene events that go
// nowhere and a server with the sample room loaded (under the private home
// that main sets first, see benchhome.h).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <logging/logger.h>
#include <sparsedevice/ieventsender.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/scenesensing.h>

namespace qv::bench {

// Scene events go nowhere here.
class NoEvents : public sd::IEventSender {
public:
    void Send(const google::protobuf::MessageLite&) override {}
};

// Loads the room archive into server with quiet logs, 1 m observed-geometry
// blocks and no event sink; a benchmark without its room ends the process.
inline void LoadSampleRoom(DorvaleServer& server, const char* archive) {
    Logger::Get().SetVerbosity(1);
    server.GetSensing().GetObservedGeometrySettings().SetBlockSize(1.0f);
    server.GetScene().InitEventSender(std::make_shared<NoEvents>());
    if (!server.GetLoaderManager().GetRoomLoader().LoadRoom(archive, &server, NodeBase::GetNewID(), false, true)) {
        std::abort();
    }
}

}  // namespace qv::bench
