// SessionUpgrader: brings a session document of an older version up to the
// current one, in memory.
#pragma once

#include <json/value.h>

#include <utils/jsonupgrader.h>
#include <utils/jsonversionupgrader.h>

namespace qv {

// Version 1 named the scene-view camera "Minimap": every object of "Cameras"
// whose "Camera" is "Minimap" becomes "SceneView". Elements that are not
// objects, and a "Cameras" that is not an array, are left for the loader to
// refuse. Always succeeds.
class SessionV1ToV2Upgrader : public JsonVersionUpgrader {
public:
    SessionV1ToV2Upgrader() : JsonVersionUpgrader(1, 2) {}
    bool Upgrade(Json::Value& document) override;
};

// One per load; used by one thread.
class SessionUpgrader : public JsonUpgrader {
public:
    SessionUpgrader();
};

}  // namespace qv
