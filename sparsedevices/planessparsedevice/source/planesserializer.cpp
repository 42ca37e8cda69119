// PlanesSerializer: the default poll.
#include <planessparsedevice/planesserializer.h>

namespace qv::sd {

// Finishes each query at its first poll with zero planes; Init merely keeps the producer for
// subclasses' use.
int PlanesSerializer::PollForPlanes(int64_t, uint64_t, const PlanesQueryRecord&, uint32_t& count) {
    count = 0;
    return kFinished;
}

bool PlanesSerializer::Init(KindProducer<ch::PlaneDataEvent>* producer) {
    m_producer = producer;
    return true;
}

}  // namespace qv::sd
