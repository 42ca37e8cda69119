// What the handlers of the server's commands share: the trace record each
// begins with, and the test of client values before they reach the scene.
#pragma once

#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <logging/logger.h>

// One record at trace level whose text is the handler's qualified name
// ("DorvaleServerCommandHandler::OnGetNodes").
#define QV_TRACE_COMMAND() LOG_TRACE("DorvaleServerCommandHandler::%s", __func__)

namespace qv {

// False when a component is NaN or infinite.
inline bool IsFinite(const glm::vec3& value) {
    return std::isfinite(value.x) && std::isfinite(value.y) && std::isfinite(value.z);
}

inline bool IsFinite(const glm::quat& value) {
    return std::isfinite(value.x) && std::isfinite(value.y) && std::isfinite(value.z) && std::isfinite(value.w);
}

}  // namespace qv
