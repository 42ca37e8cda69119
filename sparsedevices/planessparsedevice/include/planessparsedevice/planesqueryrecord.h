// PlanesQueryRecord: a planes query of the platform API as the planes device
// keeps it, its flag bits, and its one-line description for the log.
#pragma once

#include <cstdint>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace qv::sd {

class QVPlanesQuery;

// The bits of a query's flags (QVPlanesQuery.flags).
inline constexpr uint32_t kPlanesQueryVertical = 0x1;
inline constexpr uint32_t kPlanesQueryHorizontal = 0x2;
inline constexpr uint32_t kPlanesQueryArbitrary = 0x4;
inline constexpr uint32_t kPlanesQueryAllOrientations = 0x7;
inline constexpr uint32_t kPlanesQueryOrientToGravity = 0x8;
inline constexpr uint32_t kPlanesQueryPreferInner = 0x10;
inline constexpr uint32_t kPlanesQueryIgnoreHoles = 0x20;
inline constexpr uint32_t kPlanesQuerySemanticCeiling = 0x40;
inline constexpr uint32_t kPlanesQuerySemanticFloor = 0x80;
inline constexpr uint32_t kPlanesQuerySemanticWall = 0x100;
inline constexpr uint32_t kPlanesQuerySemanticAll = 0x1C0;
inline constexpr uint32_t kPlanesQueryBoundaries = 0x200;

// A value type; copied freely between threads.
struct PlanesQueryRecord {
    uint32_t flags = 0;
    glm::vec3 center{0.0f};                      // of the query box
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // of the query box
    glm::vec3 extents{0.0f};                     // full sizes of the box
    uint32_t maxResults = 0;
    float minHoleSize = 0.0f;   // passed on unchanged
    float minPlaneArea = 0.0f;  // passed on unchanged
};

// The record of a decoded query.
PlanesQueryRecord ToPlanesQueryRecord(const QVPlanesQuery& query);

// The names of the flags set, joined with " | " ("QVPlanesQueryFlag_Vertical |
// QVPlanesQueryFlag_Horizontal"); all three orientations print as
// "QVPlanesQueryFlag_AllOrientations", all three semantic bits as
// "QVPlanesQueryFlag_Semantic_All". The boundaries bit is not named.
std::string DescribePlanesQueryFlags(uint32_t flags);

// The device's debug line of a finished poll (result 0 success with count
// planes, 1 pending, else a failure) with the query's parameters, ending in
// a line end.
std::string DescribePlanesQueryResult(const PlanesQueryRecord& query, int result, uint32_t count);

}  // namespace qv::sd
