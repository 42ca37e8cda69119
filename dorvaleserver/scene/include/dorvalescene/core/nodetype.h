// NodeType: the kinds of scene node, numbered as the protocol numbers them.
#pragma once

#include <cstdint>

namespace qv {

// The values equal those of qv::sd::NodeType, so the two convert by cast.
enum class NodeType : int32_t {
    Unknown = 0,
    MeshNode = 1,
    SplashModelNode = 2,
    GizmoNode = 3,
    HeadposeGizmo = 4,
    InputControllerGizmo = 5,
    HandGestureGizmo = 6,
    ImageTargetGizmo = 7,
    ManipulationGizmo = 8,  // MoveGizmo, RotationGizmo, ScaleGizmo
    CompassGizmo = 9,
    ViewGridGizmo = 10,
    Frustum = 11,
    EyeFixationGizmo = 12,
    PCFNode = 13,
    GeometryCacheBlock = 14,
    RoomNode = 15,
    LightNode = 16,
    LightGizmo = 17,
    Primitive = 18,  // mesh nodes made from procedural primitives
    PivotPoint = 19,
};

}  // namespace qv
