// PlanesQueryRecord: conversion from the protocol's query and the log text.
#include <planessparsedevice/planesqueryrecord.h>

#include <array>
#include <iomanip>
#include <sstream>
#include <utility>

#include <protoutils/protoutils.h>

#include "planes.pb.h"

namespace qv::sd {

// Turns the protocol's planes query into a plain record and renders that record as text for the
// debug log. The conversion copies the flags, the bounds and the limits as they come, without
// checking or clamping them. The device later polls with such a record, and when a query finishes
// it passes the record, the result and the plane count to the describing function, which in turn
// has the flag bits named.
PlanesQueryRecord ToPlanesQueryRecord(const QVPlanesQuery& query) {
    PlanesQueryRecord record;
    record.flags = query.flags();
    ProtoUtils::ConvertTo(query.bounds_center(), &record.center);
    ProtoUtils::ConvertTo(query.bounds_rotation(), &record.rotation);
    ProtoUtils::ConvertTo(query.bounds_extents(), &record.extents);
    record.maxResults = query.max_results();
    record.minHoleSize = query.min_hole_size();
    record.minPlaneArea = query.min_plane_area();
    return record;
}

// Walks the table once and remembers in printed which bits already have a name. The groups must
// stand before their members: 0x7 prints AllOrientations and marks its three bits, so Vertical,
// Horizontal and Arbitrary are then skipped. Bits without a table entry leave no trace in the
// text, and 0 gives an empty string.
std::string DescribePlanesQueryFlags(uint32_t flags) {
    // In printing order; a group whose bits are all set prints its one name.
    static const std::array<std::pair<uint32_t, const char*>, 11> kNames = {{
        {kPlanesQueryAllOrientations, "QVPlanesQueryFlag_AllOrientations"},
        {kPlanesQueryVertical, "QVPlanesQueryFlag_Vertical"},
        {kPlanesQueryHorizontal, "QVPlanesQueryFlag_Horizontal"},
        {kPlanesQueryArbitrary, "QVPlanesQueryFlag_Arbitrary"},
        {kPlanesQueryOrientToGravity, "QVPlanesQueryFlag_OrientToGravity"},
        {kPlanesQueryPreferInner, "QVPlanesQueryFlag_PreferInner"},
        {kPlanesQueryIgnoreHoles, "QVPlanesQueryFlag_IgnoreHoles"},
        {kPlanesQuerySemanticAll, "QVPlanesQueryFlag_Semantic_All"},
        {kPlanesQuerySemanticCeiling, "QVPlanesQueryFlag_Semantic_Ceiling"},
        {kPlanesQuerySemanticFloor, "QVPlanesQueryFlag_Semantic_Floor"},
        {kPlanesQuerySemanticWall, "QVPlanesQueryFlag_Semantic_Wall"},
    }};
    std::string text;
    uint32_t printed = 0;
    for (const auto& [bits, name] : kNames) {
        // Both tests are needed: the first demands the whole group, so 0x3 does not pass for
        // AllOrientations, and the second drops members of a group already named.
        if ((flags & bits) == bits && (printed & bits) == 0) {
            text += text.empty() ? "" : " | ";
            text += name;
            printed |= bits;
        }
    }
    return text;
}

// The count appears only for result 0; other results carry no plane number. The text ends with a
// newline of its own.
std::string DescribePlanesQueryResult(const PlanesQueryRecord& query, int result, uint32_t count) {
    std::ostringstream text;
    text << "Plane result ";
    if (result == 0) {
        text << "QVResult_Ok (" << count << ")";
    } else if (result == 1) {
        text << "QVResult_Pending";
    } else {
        text << "Failure (" << result << ")";
    }
    // The fixed two-decimal format stays set on the stream, so it also shapes the floats written
    // below; integers are unaffected.
    text << " from query with parameters [" << DescribePlanesQueryFlags(query.flags) << std::fixed
         << std::setprecision(2);
    text << ", c: <" << query.center.x << "," << query.center.y << "," << query.center.z << ">";
    text << ", r: <" << query.rotation.x << "," << query.rotation.y << "," << query.rotation.z << ","
         << query.rotation.w << ">";
    text << ", e: <" << query.extents.x << "," << query.extents.y << "," << query.extents.z << ">";
    text << ", m: " << query.maxResults << ", h: " << query.minHoleSize << ", a: " << query.minPlaneArea << "]\n";
    return text.str();
}

}  // namespace qv::sd
