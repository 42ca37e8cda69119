// RaycastTracker: the single ray and the fan against the observed geometry.
#include <dorvalesensing/trackers/raycasttracker.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/cacheraycastview.h>
#include <dorvalesensing/scenesensing.h>
#include <logging/logger.h>

#include "raycast.pb.h"

namespace qv {

namespace {

constexpr float kRaycastDegreesToRadians = 0.017453292f;

std::atomic<uint64_t> g_nextHandle{1};

glm::vec3 ToVec3(bool present, const math::QVVec3f& v) {
    return present ? glm::vec3(v.x(), v.y(), v.z()) : glm::vec3(0.0f);
}

bool RaycastFinite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

void SetVec3(math::QVVec3f* out, const glm::vec3& v) {
    out->set_x(v.x);
    out->set_y(v.y);
    out->set_z(v.z);
}

// The right axis of a fan: direction x up, normalised. When up is parallel
// to direction, the world axis least aligned with direction stands in.
glm::vec3 RightAxis(const glm::vec3& direction, glm::vec3& up) {
    glm::vec3 right = glm::cross(direction, up);
    if (glm::length(right) > 1e-6f * glm::length(direction) * glm::length(up)) {
        return glm::normalize(right);
    }
    const glm::vec3 a = glm::abs(direction);
    up = a.x <= a.y && a.x <= a.z ? glm::vec3(1, 0, 0) : (a.y <= a.z ? glm::vec3(0, 1, 0) : glm::vec3(0, 0, 1));
    return glm::normalize(glm::cross(direction, up));
}

// Decided on the field of view in degrees: a positive one too small to
// survive the conversion to radians still asks for a fan (of rays that
// coincide), so its count is checked like any other fan's.
bool IsSingleRay(const sd::QVRaycastQuery& query) {
    return !(query.horizontal_fov_degrees() > 0.0f) || (query.columns() <= 1 && query.rows() <= 1);
}

// A fan of one column has two, at either edge of the field of view; rows 0
// counts as 1.
uint64_t FanColumns(uint32_t columns) {
    return columns > 1 ? columns : 2;
}

uint64_t FanRows(uint32_t rows) {
    return std::max<uint32_t>(rows, 1);
}

}  // namespace

uint64_t RaycastTracker::CountRays(const sd::QVRaycastQuery& query) {
    return IsSingleRay(query) ? 1 : FanColumns(query.columns()) * FanRows(query.rows());
}

RaycastTracker::RaycastTracker(const sd::QVRaycastQuery& query)
    : m_handle(g_nextHandle.fetch_add(1)), m_query(std::make_unique<sd::QVRaycastQuery>(query)) {}

RaycastTracker::~RaycastTracker() = default;

bool RaycastTracker::IsPending() const {
    std::lock_guard lock(m_mutex);
    return m_pending;
}

void RaycastTracker::UpdateTracker(Scene& scene, const std::shared_ptr<Camera>& camera) {
    std::lock_guard lock(m_mutex);
    if (!m_pending) {
        return;
    }
    m_pending = false;
    m_resultState = 0;
    m_hitPosition = glm::vec3(0.0f);
    m_hitNormal = glm::vec3(0.0f);
    m_confidence = 0.0f;

    const sd::QVRaycastQuery& query = *m_query;
    const glm::vec3 origin = ToVec3(query.has_origin(), query.origin());
    const glm::vec3 direction = ToVec3(query.has_direction(), query.direction());
    glm::vec3 up = ToVec3(query.has_up_vector(), query.up_vector());
    if (up == glm::vec3(0.0f)) {
        up = camera ? camera->GetWorldRotation() * glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
    }
    const float fovDegrees = query.horizontal_fov_degrees();
    if (!RaycastFinite(origin) || !RaycastFinite(direction) || !RaycastFinite(up) || direction == glm::vec3(0.0f) ||
        !std::isfinite(fovDegrees)) {
        return;  // no ray can be formed: no hit
    }
    std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(&scene);
    if (!cache) {
        return;
    }
    // One view for every ray of the query: the fan sees one state of the cache.
    const std::shared_ptr<const CacheRaycastView> view = cache->GetRaycastView();
    const glm::vec3 unit = glm::normalize(direction);
    const float fov = fovDegrees * kRaycastDegreesToRadians;
    const uint32_t width = query.columns();
    const uint32_t height = query.rows();

    if (IsSingleRay(query)) {
        RaycastHit nearest;
        if (view->CastNearest(Ray{origin, unit}, false, nearest)) {
            m_resultState = 2;
            m_hitPosition = nearest.point;
            m_hitNormal = nearest.normal;
            m_confidence = 1.0f;
        }
        return;
    }

    uint64_t columns = FanColumns(width);
    uint64_t rows = FanRows(height);
    if (columns * rows > kMaxRays) {
        const double factor = std::sqrt(static_cast<double>(kMaxRays) / static_cast<double>(columns * rows));
        const uint64_t keptColumns = std::max<uint64_t>(2, static_cast<uint64_t>(static_cast<double>(columns) * factor));
        uint64_t keptRows = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(rows) * factor));
        keptRows = std::min(keptRows, kMaxRays / keptColumns);
        LOG_WARNING("Raycast query %llu asks for %llu x %llu rays; casting %llu x %llu (at most %llu)",
                    static_cast<unsigned long long>(m_handle), static_cast<unsigned long long>(columns),
                    static_cast<unsigned long long>(rows), static_cast<unsigned long long>(keptColumns),
                    static_cast<unsigned long long>(keptRows), static_cast<unsigned long long>(kMaxRays));
        // Rows keep the vertical extent they had against the columns.
        columns = std::min(columns, keptColumns);
        rows = keptRows;
    }
    const float step = width > 1 ? fov / static_cast<float>(columns - 1) : fov;
    const float halfYaw = fov * 0.5f;
    const float halfPitch = static_cast<float>(rows - 1) * step * 0.5f;
    const glm::vec3 right = RightAxis(unit, up);
    const glm::vec3 upAxis = glm::normalize(up);

    glm::vec3 positionSum(0.0f);
    glm::vec3 normalSum(0.0f);
    std::vector<glm::vec3> normals;
    for (uint64_t column = 0; column < columns; ++column) {
        const float yaw = -halfYaw + static_cast<float>(column) * step;
        const glm::vec3 yawed = glm::angleAxis(yaw, upAxis) * unit;
        for (uint64_t row = 0; row < rows; ++row) {
            const float pitch = -halfPitch + static_cast<float>(row) * step;
            const glm::vec3 rayDirection = glm::normalize(glm::angleAxis(pitch, right) * yawed);
            RaycastHit nearest;
            if (view->CastNearest(Ray{origin, rayDirection}, false, nearest)) {
                positionSum += nearest.point;
                normalSum += nearest.normal;
                normals.push_back(nearest.normal);
            }
        }
    }
    if (normals.empty()) {
        return;
    }
    m_resultState = 2;
    m_hitPosition = positionSum / static_cast<float>(normals.size());
    // Normals that cancel out have no mean direction: the hit is reported
    // with a zero normal and no confidence.
    if (glm::length(normalSum) <= 1e-6f) {
        return;
    }
    m_hitNormal = glm::normalize(normalSum);
    float agreement = 0.0f;
    for (const glm::vec3& normal : normals) {
        agreement += glm::dot(m_hitNormal, normal);
    }
    m_confidence = agreement / static_cast<float>(normals.size());
}

void RaycastTracker::GetResult(sd::QVRaycastGetResult_Reply& reply) const {
    std::lock_guard lock(m_mutex);
    sd::QVRaycastResult* result = reply.mutable_raycast_result();
    if (m_pending) {
        reply.set_result(4);
        SetVec3(result->mutable_hit_point(), glm::vec3(0.0f));
        SetVec3(result->mutable_normal(), glm::vec3(0.0f));
        result->set_confidence(0.0f);
        result->set_state(sd::QVRaycastResult::QVRaycastResultState_Failed);
        return;
    }
    reply.set_result(0);
    SetVec3(result->mutable_hit_point(), m_hitPosition);
    SetVec3(result->mutable_normal(), m_hitNormal);
    result->set_confidence(m_confidence);
    result->set_state(static_cast<sd::QVRaycastResult::QVRaycastResultState>(m_resultState));
}

}  // namespace qv
