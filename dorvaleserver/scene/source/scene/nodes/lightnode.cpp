// LightNode: light values and light type names.
#include <dorvalescene/nodes/lightnode.h>

#include <logging/logger.h>

namespace qv {

// Holds a light's colour and turns light type names into LightType values. The colour is read and
// written under one mutex, so a reader never gets components of two different colours.
LightNode::LightNode(Scene* scene, const std::string& name, const Uuid& id) : NodeBase(scene, name, id) {
    SetNodeType(NodeType::LightNode);
}

LightNode::~LightNode() = default;

void LightNode::SetColor(const glm::vec3& color) {
    std::lock_guard lock(m_colorMutex);
    m_color = color;
}

glm::vec3 LightNode::GetColor() const {
    std::lock_guard lock(m_colorMutex);
    return m_color;
}

LightType LightNode::GetLightTypeFromString(const std::string& text) {
    // The match is exact and case-sensitive: "point" is logged as invalid and gives Directional,
    // as does an empty string.
    if (text == "Directional") {
        return LightType::Directional;
    }
    if (text == "Point") {
        return LightType::Point;
    }
    if (text == "Spot") {
        return LightType::Spot;
    }
    LOG_ERROR("Invalid LightType string %s - defaulting to directional", text.c_str());
    return LightType::Directional;
}

}  // namespace qv
