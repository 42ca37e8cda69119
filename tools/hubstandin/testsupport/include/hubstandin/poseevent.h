// The small event that relay tests and benchmarks send through the hub.
#pragma once

#include <cstdint>

#include "channels.pb.h"

namespace standin::test {

// An absolute pose at the position, with every flag set, as a device's
// transform dispatcher sends it (the hub's transform folding passes it on as
// it is), numbered by its one contributor's sequence.
inline qv::ch::TransformChannelDataEvent AbsolutePoseEvent(int32_t sequence, float x, float y, float z) {
    qv::ch::TransformChannelDataEvent event;
    auto* transform = event.mutable_transform();
    transform->mutable_position()->set_x(x);
    transform->mutable_position()->set_y(y);
    transform->mutable_position()->set_z(z);
    transform->mutable_rotation()->set_x(0.0f);
    transform->mutable_rotation()->set_y(0.0f);
    transform->mutable_rotation()->set_z(0.0f);
    transform->mutable_rotation()->set_w(1.0f);
    event.set_absolute_position(true);
    event.set_absolute_orientation(true);
    event.set_translate_relative(false);
    event.set_rotate_relative(false);
    auto* contributor = event.add_contributors();
    contributor->set_contributor_id(1);
    contributor->set_sequence(sequence);
    return event;
}

}  // namespace standin::test
