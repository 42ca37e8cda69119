// ViewGridGizmo: construction and the enabled setting.
#include <dorvaleserver/scene/nodes/gizmos/viewgridgizmo.h>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvaleserver/scene/core/scene.h>

#include "../../scenesettings.h"

namespace qv {
namespace {

// Ties the grid's enabled state to one boolean setting in both directions: SetEnabled writes it,
// and the listener added by InitGizmo applies it to the node. InitGizmo needs the gizmo to be
// owned by a shared_ptr already, because it calls shared_from_this.
constexpr const char* kViewGridGizmoEnabled = "ViewGridGizmoEnabled";

}  // namespace

ViewGridGizmo::ViewGridGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, "ViewGridGizmo", id) {
    SetNodeType(NodeType::ViewGridGizmo);
    SetSelectionFlags(0);
}

ViewGridGizmo::~ViewGridGizmo() = default;

bool ViewGridGizmo::InitGizmo() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return true;
    }
    // Holding only a weak pointer, the listener does not keep the gizmo alive and does nothing
    // once it is gone.
    std::weak_ptr<ViewGridGizmo> weak = std::static_pointer_cast<ViewGridGizmo>(shared_from_this());
    state->AddSettingListener(kViewGridGizmoEnabled, [weak, state] {
        std::shared_ptr<ViewGridGizmo> gizmo = weak.lock();
        if (!gizmo) {
            return;
        }
        cfg::ConfigurationSetting setting;
        if (state->CopySetting(kViewGridGizmoEnabled, setting) &&
            setting.value().value_case() == cfg::Variant::kBoolValue) {
            // The qualified call bypasses ViewGridGizmo::SetEnabled, which would write the setting
            // again from within its own listener.
            gizmo->GizmoNode::SetEnabled(setting.value().bool_value());
        }
    });
    return true;
}

void ViewGridGizmo::SetEnabled(bool enabled) {
    GizmoNode::SetEnabled(enabled);
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state != nullptr) {
        state->SetBool(kViewGridGizmoEnabled, enabled);
    }
}

}  // namespace qv
