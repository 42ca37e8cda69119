// Cone: the procedural primitive of a cone of radius 0.5 on the plane y = 0 with its apex at (0, 1, 0).
#pragma once

#include <memory>
#include <string>

#include <dorvalescene/resources/primitives/primitive.h>

namespace qv {

// Mesh "Primitive Cone", material "Primitive Cone Material", short name "Cone".
class Cone : public PrimitiveKind<Cone> {
public:
    static constexpr const char* kShortName = "Cone";
    static const std::string kMeshName;
    static const std::string kMaterialName;

    // Builds the kind's tables; GetGeometry keeps them.
    static PrimitiveGeometry MakeGeometry();
};

}  // namespace qv
