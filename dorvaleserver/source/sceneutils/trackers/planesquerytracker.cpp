// PlanesQueryTracker: the box, the updates that find its planes, and the
// planes it publishes.
#include <dorvaleserver/sceneutils/trackers/planesquerytracker.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include <protoutils/protoutils.h>

#include "planes.pb.h"

namespace qv {
namespace {

// Made on the planes device's thread and read by others.
uint64_t NextPlanesQueryHandle() {
    // Counting starts at 1, so 0 is not handed out as a handle unless the 64-bit counter wraps.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

// NaN is tested first because std::clamp would hand it back unchanged. A size of -2 becomes 0, and
// infinity becomes kMaxExtent.
float ClampExtent(float value) {
    return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, PlanesQueryTracker::kMaxExtent);
}

}  // namespace

// Both result lists start as empty lists rather than null pointers, so GetPlanes and GetFeatures
// have something to return before any results exist. m_query keeps the query as it came; the
// clamped size is held only in m_size and m_boxMatrix.
PlanesQueryTracker::PlanesQueryTracker(const sd::QVPlanesQuery& query, ThreadedWorkQueue* workQueue)
    : m_handle(NextPlanesQueryHandle()),
      m_query(std::make_unique<const sd::QVPlanesQuery>(query)),
      m_workQueue(workQueue),
      m_planes(std::make_shared<const PlanarDataList>()),
      m_features(std::make_shared<const std::vector<CoPlanarFeaturePtr>>()) {
    ProtoUtils::ConvertTo(query.bounds_center(), &m_center);
    ProtoUtils::ConvertTo(query.bounds_rotation(), &m_rotation);
    ProtoUtils::ConvertTo(query.bounds_extents(), &m_size);
    m_size = glm::vec3(ClampExtent(m_size.x), ClampExtent(m_size.y), ClampExtent(m_size.z));
    // Reads right to left: scale, then rotate, then move. With an x size of 4, the point (0.5,0,0)
    // becomes (2,0,0) before it is turned and shifted. A size of 0 on an axis flattens the box,
    // and the matrix then has no inverse.
    m_boxMatrix = glm::translate(glm::mat4(1.0f), m_center) * glm::mat4_cast(m_rotation) *
                  glm::scale(glm::mat4(1.0f), m_size);
}

PlanesQueryTracker::~PlanesQueryTracker() = default;

// The lock covers only the copy of the pointer. The caller's list is const and stays alive for as
// long as the caller holds it, even if the tracker moves on to another.
std::shared_ptr<const PlanesQueryTracker::PlanarDataList> PlanesQueryTracker::GetPlanes() const {
    std::lock_guard lock(m_resultsMutex);
    return m_planes;
}

std::shared_ptr<const std::vector<CoPlanarFeaturePtr>> PlanesQueryTracker::GetFeatures() const {
    std::lock_guard lock(m_resultsMutex);
    return m_features;
}

void PlanesQueryTracker::UpdateTracker(Scene* /*scene*/, int64_t /*elapsedMs*/) {}

bool PlanesQueryTracker::RunUpdate(Scene* /*scene*/) {
    return false;
}

bool PlanesQueryTracker::FeatureInOBB(const CoPlanarFeature& /*feature*/, const OBB& /*box*/,
                                      bool /*gravityAligned*/) {
    return false;
}

PlanesQueryTracker::PlanarDataList PlanesQueryTracker::SelectPlanes(const std::vector<CoPlanarFeaturePtr>& /*features*/,
                                                                    const sd::QVPlanesQuery& /*query*/,
                                                                    Scene* /*scene*/, bool* interrupted) {
    if (interrupted != nullptr) {
        *interrupted = false;
    }
    return {};
}

}  // namespace qv
