// The session upgrader's steps.
#include <dorvaleloaders/sessionupgrader.h>

#include <memory>

#include <dorvaleloaders/sessionkeys.h>

namespace qv {

bool SessionV1ToV2Upgrader::Upgrade(Json::Value& document) {
    using namespace sessionkeys;
    // Looked up through const access: a missing member must not be created.
    const Json::Value& read = document;
    if (!read.isObject() || !read.isMember(kCameras) || !read[kCameras].isArray()) {
        return true;
    }
    Json::Value& cameras = document[kCameras];
    for (Json::Value& camera : cameras) {
        const Json::Value& entry = camera;
        if (entry.isObject() && entry.isMember(kCamera) && entry[kCamera].isString() &&
            entry[kCamera].asString() == kCameraMinimap) {
            camera[kCamera] = kCameraSceneView;
        }
    }
    return true;
}

SessionUpgrader::SessionUpgrader() {
    m_steps.push_back(std::make_shared<SessionV1ToV2Upgrader>());
}

}  // namespace qv
