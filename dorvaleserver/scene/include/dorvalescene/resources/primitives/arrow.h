// Arrow: the procedural primitive of an arrow along +Z from the origin to 0.525: an elliptic shaft and a cone head.
#pragma once

#include <memory>
#include <string>

#include <dorvalescene/resources/primitives/primitive.h>

namespace qv {

// Mesh "Primitive Arrow", material "Primitive Arrow Material", short name "Arrow".
class Arrow : public PrimitiveKind<Arrow> {
public:
    static constexpr const char* kShortName = "Arrow";
    static const std::string kMeshName;
    static const std::string kMaterialName;

    // Builds the kind's tables; GetGeometry keeps them.
    static PrimitiveGeometry MakeGeometry();
};

}  // namespace qv
