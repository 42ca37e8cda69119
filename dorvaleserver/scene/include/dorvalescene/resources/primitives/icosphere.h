// IcoSphere: the procedural primitive of a sphere of radius 1: an icosahedron split once, 80 flat triangles.
#pragma once

#include <memory>
#include <string>

#include <dorvalescene/resources/primitives/primitive.h>

namespace qv {

// Mesh "Primitive IcoSphere", material "Primitive IcoSphere Material", short name "IcoSphere".
class IcoSphere : public PrimitiveKind<IcoSphere> {
public:
    static constexpr const char* kShortName = "IcoSphere";
    static const std::string kMeshName;
    static const std::string kMaterialName;

    // Builds the kind's tables; GetGeometry keeps them.
    static PrimitiveGeometry MakeGeometry();
};

}  // namespace qv
