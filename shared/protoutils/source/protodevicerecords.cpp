// Conversions of the records of planes, raycast and meshing queries, image
// tracking, identity attributes, clip extents and frame parameters.
#include <protoutils/protoutils.h>

#include <algorithm>

#include "graphics.pb.h"
#include "identity.pb.h"
#include "imagetracking.pb.h"
#include "math.pb.h"
#include "meshing2.pb.h"
#include "planes.pb.h"
#include "raycast.pb.h"

namespace qv::ProtoUtilsDetail {

// The query sits one level down in the begin message, so every value is written through the nested
// message. mutable_query() creates it on first use and marks it present, even when the values
// written to it are defaults.
void ConvertTo(const ::QVPlanesQuery& source, qv::sd::QVPlanesQueryBegin& destination) {
    qv::sd::QVPlanesQuery* query = destination.mutable_query();
    query->set_flags(source.flags);
    ConvertTo(source.bounds_center, *query->mutable_bounds_center());
    ConvertTo(source.bounds_rotation, *query->mutable_bounds_rotation());
    ConvertTo(source.bounds_extents, *query->mutable_bounds_extents());
    query->set_max_results(source.max_results);
    query->set_min_hole_size(source.min_hole_size);
    query->set_min_plane_area(source.min_plane_area);
}

// A begin message without a query reads as the default query, so the plain values are then
// overwritten with the schema's defaults and do not keep what destination held. A member added to
// the query has to be added here and in the overload above, or it is lost in one direction.
void ConvertTo(const qv::sd::QVPlanesQueryBegin& source, ::QVPlanesQuery& destination) {
    const qv::sd::QVPlanesQuery& query = source.query();
    destination.flags = query.flags();
    ConvertTo(query.bounds_center(), destination.bounds_center);
    ConvertTo(query.bounds_rotation(), destination.bounds_rotation);
    ConvertTo(query.bounds_extents(), destination.bounds_extents);
    destination.max_results = query.max_results();
    destination.min_hole_size = query.min_hole_size();
    destination.min_plane_area = query.min_plane_area();
}

void ConvertTo(const ::QVRaycastQuery& source, qv::sd::QVRaycastQuery& destination) {
    // mutable_origin() returns a pointer to a submessage that destination owns, while the maths
    // overloads of ConvertTo take references, hence the dereferencing.
    ConvertTo(source.origin, *destination.mutable_origin());
    ConvertTo(source.direction, *destination.mutable_direction());
    ConvertTo(source.up_vector, *destination.mutable_up_vector());
    destination.set_columns(source.columns);
    destination.set_rows(source.rows);
    destination.set_horizontal_fov_degrees(source.horizontal_fov_degrees);
    // Passed on uninterpreted in both directions, so a round trip keeps its value.
    destination.set_reserved_flag(source.reserved_flag);
}

void ConvertTo(const qv::sd::QVRaycastQuery& source, ::QVRaycastQuery& destination) {
    ConvertTo(source.origin(), destination.origin);
    ConvertTo(source.direction(), destination.direction);
    ConvertTo(source.up_vector(), destination.up_vector);
    destination.columns = source.columns();
    destination.rows = source.rows();
    destination.horizontal_fov_degrees = source.horizontal_fov_degrees();
    destination.reserved_flag = source.reserved_flag();
}

void ConvertTo(const ::QVRaycastResult& source, qv::sd::QVRaycastResult& destination) {
    // The setter takes the message's enumeration, and the cast changes the type without looking
    // the number up. Both sides therefore have to use the same number for the same state.
    destination.set_state(static_cast<qv::sd::QVRaycastResult_QVRaycastResultState>(source.state));
    destination.set_confidence(source.confidence);
    ConvertTo(source.hit_point, *destination.mutable_hit_point());
    ConvertTo(source.normal, *destination.mutable_normal());
}

void ConvertTo(const qv::sd::QVRaycastResult& source, ::QVRaycastResult& destination) {
    // The enumeration converts back implicitly, which is why the cast is needed in the outgoing
    // direction alone.
    destination.state = source.state();
    destination.confidence = source.confidence();
    ConvertTo(source.hit_point(), destination.hit_point);
    ConvertTo(source.normal(), destination.normal);
}

void ConvertTo(const ::QVMeshingExtents& source, qv::sd::QVMeshingExtents& destination) {
    ConvertTo(source.center, *destination.mutable_center());
    ConvertTo(source.rotation, *destination.mutable_rotation());
    ConvertTo(source.extents, *destination.mutable_extents());
}

void ConvertTo(const qv::sd::QVMeshingExtents& source, ::QVMeshingExtents& destination) {
    ConvertTo(source.center(), destination.center);
    ConvertTo(source.rotation(), destination.rotation);
    ConvertTo(source.extents(), destination.extents);
}

void ConvertTo(const ::QVImageTrackerSettings& source, qv::sd::QVImageTrackerSettings& destination) {
    destination.set_option_1(source.option_1);
    destination.set_option_2(source.option_2);
}

void ConvertTo(const qv::sd::QVImageTrackerSettings& source, ::QVImageTrackerSettings& destination) {
    destination.option_1 = source.option_1();
    destination.option_2 = source.option_2();
}

// On the record side a target's result is a bare int32_t and not a struct, so it is the
// destination type that tells this overload apart from the others.
void ConvertTo(const int32_t& source, qv::sd::QVImageTrackerTargetResult& destination) {
    destination.set_status(static_cast<qv::sd::QVImageTrackerTargetStatus>(source));
}

// A result without a status yields the enumeration's default and does not leave destination as it
// was.
void ConvertTo(const qv::sd::QVImageTrackerTargetResult& source, int32_t& destination) {
    destination = source.status();
}

void ConvertTo(const qv::sd::QVImageTrackerTargetSettings& source, ::QVImageTrackerTargetSettings& destination) {
    destination.name = source.name();
    destination.longer_dimension = source.longer_dimension();
    destination.option_3 = source.option_3();
    destination.option_4 = source.option_4();
}

void ConvertTo(const ::QVIdentityAttribute& source, qv::sd::QVIdentityAttribute& destination) {
    // As with the other enumerations, the key's number is carried over as it stands, so the
    // record's key numbers and the message's have to agree.
    destination.set_key(static_cast<qv::sd::QVIdentityAttributeKey>(source.key));
    destination.set_name(source.name);
    destination.set_value(source.value);
    destination.set_first_flag(source.first_flag);
    destination.set_second_flag(source.second_flag);
}

void ConvertTo(const ::QVClipExtentsInfo& source, qv::sd::ClipExtentsInfo& destination) {
    // The message's name for the camera name is value1; the overload below reads it back from the
    // same field.
    destination.set_value1(source.camera_name);
    ConvertTo(source.projection, *destination.mutable_projection());
    ConvertTo(source.transform, *destination.mutable_transform());
}

void ConvertTo(const qv::sd::ClipExtentsInfo& source, ::QVClipExtentsInfo& destination) {
    destination.camera_name = source.value1();
    // The incoming projection is written straight into the column-major element array of the
    // matrix, whereas the outgoing direction hands over the matrix record as a whole.
    ConvertTo(source.projection(), destination.projection.matrix_colmajor);
    ConvertTo(source.transform(), destination.transform);
}

void ConvertTo(const ::QVClipExtentsInfoArray& source, qv::sd::ClipExtentsInfoArray& destination) {
    // The record's count may claim more cameras than its array can hold.
    uint32_t cameras = std::min(source.num_virtual_cameras, QVGraphics_MaxVirtualCameras);
    // The bounded count is sent and not the record's own, so that it agrees with the number of
    // entries the loop adds. A record that claims one camera more than the maximum is sent with
    // exactly the maximum.
    destination.set_num_camera_extents(cameras);
    ConvertTo(source.full_extents, *destination.mutable_extents());
    for (uint32_t i = 0; i < cameras; ++i) {
        // add_camera_extents() appends, so the count and the list agree only if destination held
        // no camera entries before the call.
        ConvertTo(source.virtual_camera_extents[i], *destination.add_camera_extents());
    }
}

void ConvertTo(const qv::sd::ClipExtentsInfoArray& source, ::QVClipExtentsInfoArray& destination) {
    ConvertTo(source.extents(), destination.full_extents);
    // A peer's count may claim more cameras than the message holds or the
    // record can take; only cameras that exist on both sides are copied.
    uint32_t claimed = source.num_camera_extents();
    // The smallest of the three limits wins. With 5 claimed, 2 held and room for at least 2, two
    // cameras are copied. With 1 claimed and 2 held, one is copied and the second entry is
    // ignored. The cast gives all three values the one type that std::min needs for a list.
    uint32_t cameras = std::min({claimed, static_cast<uint32_t>(source.camera_extents_size()),
                                 QVGraphics_MaxVirtualCameras});
    // Differs only when the claim had to be cut, so a peer that sends more entries than it claims
    // causes no warning.
    if (cameras != claimed) {
        LOG_WARNING("Clip extents claim %u cameras and hold %d, using %u", claimed, source.camera_extents_size(),
                    cameras);
    }
    // The array entries from this count on keep their earlier contents, so readers of the record
    // have to go by the count.
    destination.num_virtual_cameras = cameras;
    for (uint32_t i = 0; i < cameras; ++i) {
        ConvertTo(source.camera_extents(static_cast<int>(i)), destination.virtual_camera_extents[i]);
    }
}

// The values are paired purely by number and carry no checks, so a parameter has to keep its
// number in the record, in the message and in both overloads.
void ConvertTo(const ::QVFrameParams& source, qv::sd::FrameParams& destination) {
    destination.set_param1(source.param1);
    destination.set_param2(source.param2);
    destination.set_param3(source.param3);
    destination.set_param4(source.param4);
    destination.set_param5(source.param5);
    destination.set_param6(source.param6);
    destination.set_param7(source.param7);
    destination.set_param8(source.param8);
    destination.set_param9(source.param9);
}

// A parameter that the message leaves unset arrives as its schema default, replacing the earlier
// value in destination.
void ConvertTo(const qv::sd::FrameParams& source, ::QVFrameParams& destination) {
    destination.param1 = source.param1();
    destination.param2 = source.param2();
    destination.param3 = source.param3();
    destination.param4 = source.param4();
    destination.param5 = source.param5();
    destination.param6 = source.param6();
    destination.param7 = source.param7();
    destination.param8 = source.param8();
    destination.param9 = source.param9();
}

}  // namespace qv::ProtoUtilsDetail
