// PlanesSerializer: what the planes device asks to advance each active
// query; the server's subclass finds and publishes the planes.
#pragma once

#include <cstdint>

#include <devicekind/kindchannels.h>
#include <planessparsedevice/planesqueryrecord.h>

#include "channels.pb.h"

namespace qv::sd {

// The device owns its serializer and calls it on its thread, once per active
// query and update pass.
class PlanesSerializer {
public:
    // Poll results: kFinished (count holds the planes published), kPending
    // (the query stays), any other value a failure that ends the query.
    static constexpr int kFinished = 0;
    static constexpr int kPending = 1;

    virtual ~PlanesSerializer() = default;

    // The tracker handle is the device's current one; count is 0 on entry.
    // This base finishes every query at once with no planes and publishes
    // nothing.
    virtual int PollForPlanes(int64_t trackerHandle, uint64_t queryHandle, const PlanesQueryRecord& query,
                              uint32_t& count);

    // Keeps the device's planes producer (not owned); true.
    bool Init(KindProducer<ch::PlaneDataEvent>* producer);

protected:
    // Null before Init.
    KindProducer<ch::PlaneDataEvent>* GetProducer() const { return m_producer; }

private:
    KindProducer<ch::PlaneDataEvent>* m_producer = nullptr;
};

}  // namespace qv::sd
