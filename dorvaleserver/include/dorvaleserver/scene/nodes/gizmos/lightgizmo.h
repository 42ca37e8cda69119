// LightGizmo: the marker of a light node in the room.
#pragma once

#include <memory>
#include <string>

#include <dorvaleserver/scene/nodes/gizmonode.h>

namespace qv {

class LightNode;

// Node type 17. So far the binding to its light; the marker mesh per light
// type comes with the gizmo kinds.
class LightGizmo : public GizmoNode {
public:
    LightGizmo(Scene* scene, const std::string& name);
    ~LightGizmo() override;

    // Binds the gizmo to light (held weakly). False for an empty light.
    bool InitGizmo(std::shared_ptr<LightNode> light);
    std::weak_ptr<LightNode> GetLight() const { return m_light; }

private:
    std::weak_ptr<LightNode> m_light;
};

}  // namespace qv
