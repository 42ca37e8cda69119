// PCFNode: the marker of one persistent coordinate frame in the room.
#pragma once

#include <dorvalescene/nodes/meshnode.h>

namespace qv {

// Node type 13, named "PCF Node 1": the shared unit cube, unlit, with the
// shared "PCF Material" (the PCF manager's colour and the "PCF Texture")
// and the "UnlitTexture" shader. Not scalable. The first PCF node of a
// scene makes the texture and the material; later ones reuse them.
class PCFNode : public MeshNode {
public:
    // A nil node id or PCF id is replaced by a fresh one.
    PCFNode(Scene* scene, const Uuid& nodeId, const Uuid& pcfId);
    ~PCFNode() override;

    const Uuid& GetPCFId() const { return m_pcfId; }

private:
    Uuid m_pcfId;  // never nil
};

}  // namespace qv
