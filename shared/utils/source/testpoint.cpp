// The process's test-point handler: null but in tests that force an
// interleaving.
#include <utils/testpoint.h>

namespace qv {

namespace testpointdetail {
std::atomic<TestPointHandler> g_handler{nullptr};
}  // namespace testpointdetail

TestPointHandler SetTestPointHandler(TestPointHandler handler) {
    return testpointdetail::g_handler.exchange(handler, std::memory_order_acq_rel);
}

}  // namespace qv
