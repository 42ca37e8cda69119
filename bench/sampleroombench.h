// What the benchmarks on the sample room share: scene events that go
// nowhere, a private home, and a server with the sample room loaded.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <logging/logger.h>
#include <sparsedevice/ieventsender.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/scene/core/nodebase.h>
#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/sceneutils/loaders/loadermanager.h>
#include <dorvaleserver/sceneutils/observedgeometrycache.h>
#include <dorvaleserver/sceneutils/observedgeometrysettings.h>
#include <dorvaleserver/sceneutils/scenesensing.h>

namespace qv::bench {

// Scene events go nowhere here.
class NoEvents : public sd::IEventSender {
public:
    void Send(const google::protobuf::MessageLite&) override {}
};

// A fresh directory /tmp/<name>XXXXXX/ that becomes HOME; the caller removes
// it.
inline std::string MakeBenchHome(const std::string& name) {
    std::string pattern = "/tmp/" + name + "XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) {
        std::abort();
    }
    const std::string home = std::string(made) + "/";
    setenv("HOME", home.c_str(), 1);
    return home;
}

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
