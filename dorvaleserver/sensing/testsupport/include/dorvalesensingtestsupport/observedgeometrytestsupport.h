// Test helpers for the observed-geometry cache: the mesh nodes and meshing
// camera of the scene's helpers, and views that see everything.
#pragma once

#include <glm/vec3.hpp>

#include <dorvalescene/core/plane.h>
#include <dorvalesensing/nodes/geometrycachedata.h>

#include <dorvalescenetestsupport/meshnodes.h>

namespace qv::test {

// A view whose frustum is the box of half size 1000 around the origin.
inline CaptureView SeeingEverything(int mode, const glm::vec3& position = glm::vec3(0.0f),
                                    const glm::vec3& forward = glm::vec3(0.0f, 0.0f, -1.0f)) {
    CaptureView view;
    view.position = position;
    view.forward = forward;
    view.captureMode = mode;
    const float h = 1000.0f;
    view.bounds.SetFromCorners(glm::vec3(-h), glm::vec3(h));
    view.planes = {Plane({0, 0, 1}, {0, 0, -h}), Plane({1, 0, 0}, {-h, 0, 0}), Plane({-1, 0, 0}, {h, 0, 0}),
                   Plane({0, 1, 0}, {0, -h, 0}), Plane({0, -1, 0}, {0, h, 0}), Plane({0, 0, -1}, {0, 0, h})};
    return view;
}

}  // namespace qv::test
