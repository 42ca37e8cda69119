// Constants shared across the system.
#pragma once

#include <glm/mat4x4.hpp>

#include <utils/uuid.h>

namespace qv {

inline const glm::mat4 IdentityMatrix(1.0f);
// Negates x: converts positions and rotations between left- and right-handed
// coordinates (rotation R becomes MirrorXMatrix * R * MirrorXMatrix).
inline const glm::mat4 MirrorXMatrix(glm::vec4(-1.0f, 0.0f, 0.0f, 0.0f), glm::vec4(0.0f, 1.0f, 0.0f, 0.0f),
                                     glm::vec4(0.0f, 0.0f, 1.0f, 0.0f), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));

// Nil identifiers: no identifier, no media, no PCF. All equal Uuid().
inline const Uuid NilUuid(0, 0);
inline const Uuid NilMediaID(0, 0);
inline const Uuid NilPCFID(0, 0);

}  // namespace qv
