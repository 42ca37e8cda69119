// Quad: the procedural primitive of a square of edge 1 in the XY plane, centred on the origin, with a front (+Z) and a back face.
#pragma once

#include <memory>
#include <string>

#include <dorvalescene/resources/primitives/primitive.h>

namespace qv {

// Mesh "Primitive Quad", material "Primitive Quad Material", short name "Quad".
class Quad : public PrimitiveKind<Quad> {
public:
    static constexpr const char* kShortName = "Quad";
    static const std::string kMeshName;
    static const std::string kMaterialName;

    // Builds the kind's tables; GetGeometry keeps them.
    static PrimitiveGeometry MakeGeometry();
};

}  // namespace qv
