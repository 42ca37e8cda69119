// Cube: the procedural primitive of a cube of edge 1 centred on the origin, six flat faces.
#pragma once

#include <memory>
#include <string>

#include <dorvalescene/resources/primitives/primitive.h>

namespace qv {

// Mesh "Primitive Cube", material "Primitive Cube Material", short name "Cube".
class Cube : public PrimitiveKind<Cube> {
public:
    static constexpr const char* kShortName = "Cube";
    static const std::string kMeshName;
    static const std::string kMaterialName;

    // Builds the kind's tables; GetGeometry keeps them.
    static PrimitiveGeometry MakeGeometry();
};

}  // namespace qv
