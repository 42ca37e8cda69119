// GizmoUtils: loading and configuring the model parts ("sub components") of
// gizmos.
#pragma once

#include <memory>
#include <string>

#include <dorvalescene/core/nodetype.h>

namespace qv {

class MeshNode;
class NodeBase;
class Scene;

// A gizmo kind's visible parts are model files named by the server device's
// settings (prefix + sub component + "Model", a path relative to the data
// directory). Called from the kinds' InitGizmo on the main thread.
//
// The hover and drag materials are shared by name through the scene's
// resource manager ("<prefix><sub component> Hover Material", "... Drag
// Material"): every entry of one part, and the same part of a second gizmo
// of the same name, use one material.
class GizmoUtils {
public:
    // The shading switches a part takes over from its gizmo.
    struct Shading {
        bool billboarded = false;
        bool useVertexColors = false;
        bool useLighting = false;
        bool useReplacementShaders = false;
        bool useTintOverride = false;
        bool transparencyOverride = false;
    };
    // The shading switches of node (billboarded as given).
    static Shading ShadingOf(const NodeBase& node, bool billboarded);

    // Loads the model the setting names as the new last child of parent and
    // configures it (ConfigureSubComponent, then the node's shader choice).
    // False, logged, without the scene's settings or when the model does not
    // load (a setting without a string names the data directory itself).
    static bool LoadGizmoSubComponent(Scene* scene, const std::string& prefix, const std::string& subComponent,
                                      const std::shared_ptr<NodeBase>& parent, NodeType nodeType,
                                      const Shading& shading, bool dragMaterials, bool hoverMaterials);

    // Names node prefix + subComponent, sets its type and shading, makes it
    // not scalable, without a box of its own, and never room geometry for
    // the simulated sensors; then gives it its drag and hover materials when
    // asked. False for a null node.
    static bool ConfigureSubComponent(Scene* scene, const std::string& prefix, const std::string& subComponent,
                                      const std::shared_ptr<MeshNode>& node, NodeType nodeType, const Shading& shading,
                                      bool dragMaterials, bool hoverMaterials);
};

}  // namespace qv
