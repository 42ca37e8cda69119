// The stop request of the application object.
#include <sparsedevice/sparsedeviceapplication.h>

namespace qv::sd {

bool SparseDeviceApplication::RequestStop() {
    const bool previous = m_stopRequested.exchange(true);
    m_refreshRequested.exchange(true);
    return previous;
}

}  // namespace qv::sd
