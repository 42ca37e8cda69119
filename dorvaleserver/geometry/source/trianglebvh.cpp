// Triangle hierarchy: median split on the widest axis of the triangle
// centres, a few triangles per leaf.
#include <dorvalegeometry/trianglebvh.h>

#include <algorithm>
#include <cmath>
#include <queue>

#include <glm/common.hpp>

namespace qv {

namespace {

constexpr uint32_t kLeafTriangles = 4;
// Deeper than any median-split tree over 2^32 triangles gets.
constexpr int kMaxDepth = 64;

struct Bounds {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    glm::vec3 centre{0.0f};
};

// Builds the node over triangles[begin, end) and its subtree, depth first, as
// columns of the nodes' fields; returns its index.
uint32_t BuildNode(std::vector<uint32_t>& triangles, const std::vector<Bounds>& bounds, uint32_t begin,
                          uint32_t end, std::vector<glm::vec3>& lows, std::vector<glm::vec3>& highs,
                          std::vector<uint32_t>& firsts, std::vector<uint32_t>& counts) {
    const uint32_t node = static_cast<uint32_t>(lows.size());
    glm::vec3 lo = bounds[triangles[begin]].min;
    glm::vec3 hi = bounds[triangles[begin]].max;
    glm::vec3 centreLo = bounds[triangles[begin]].centre;
    glm::vec3 centreHi = centreLo;
    for (uint32_t i = begin; i < end; ++i) {
        const Bounds& box = bounds[triangles[i]];
        lo = glm::min(lo, box.min);
        hi = glm::max(hi, box.max);
        centreLo = glm::min(centreLo, box.centre);
        centreHi = glm::max(centreHi, box.centre);
    }
    lows.push_back(lo);
    highs.push_back(hi);
    firsts.push_back(begin);
    counts.push_back(end - begin);
    if (end - begin <= kLeafTriangles) {
        return node;
    }
    const glm::vec3 extent = centreHi - centreLo;
    const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : (extent.y >= extent.z ? 1 : 2);
    const uint32_t middle = begin + (end - begin) / 2;
    std::nth_element(triangles.begin() + begin, triangles.begin() + middle, triangles.begin() + end,
                     [&](uint32_t left, uint32_t right) { return bounds[left].centre[axis] < bounds[right].centre[axis]; });
    counts[node] = 0;  // inner
    BuildNode(triangles, bounds, begin, middle, lows, highs, firsts, counts);  // at node + 1
    firsts[node] = BuildNode(triangles, bounds, middle, end, lows, highs, firsts, counts);
    return node;
}

}  // namespace

std::shared_ptr<const TriangleBvh> TriangleBvh::Build(const std::vector<glm::vec3>& positions,
                                                      const std::vector<uint32_t>& indices) {
    auto bvh = std::make_shared<TriangleBvh>();
    const size_t count = indices.size() / 3;
    const size_t vertexCount = positions.size();
    std::vector<Bounds> bounds(count);
    for (size_t k = 0; k < count; ++k) {
        const uint32_t i0 = indices[3 * k];
        const uint32_t i1 = indices[3 * k + 1];
        const uint32_t i2 = indices[3 * k + 2];
        if (i0 >= vertexCount || i1 >= vertexCount || i2 >= vertexCount) {
            continue;
        }
        const glm::vec3& a = positions[i0];
        const glm::vec3& b = positions[i1];
        const glm::vec3& c = positions[i2];
        Bounds& box = bounds[k];
        box.min = glm::min(a, glm::min(b, c));
        box.max = glm::max(a, glm::max(b, c));
        box.centre = 0.5f * (box.min + box.max);
        bvh->m_triangles.push_back(static_cast<uint32_t>(k));
    }
    if (bvh->m_triangles.empty()) {
        return bvh;
    }
    std::vector<glm::vec3> lows, highs;
    std::vector<uint32_t> firsts, counts;
    BuildNode(bvh->m_triangles, bounds, 0, static_cast<uint32_t>(bvh->m_triangles.size()), lows, highs, firsts,
              counts);
    bvh->m_nodes.resize(lows.size());
    for (size_t i = 0; i < lows.size(); ++i) {
        bvh->m_nodes[i] = Node{lows[i], firsts[i], highs[i], counts[i]};
    }
    const glm::vec3 far = glm::max(glm::abs(lows[0]), glm::abs(highs[0]));
    bvh->m_maxAbsCoordinate = std::max(far.x, std::max(far.y, far.z));
    return bvh;
}

std::shared_ptr<const TriangleBvh> TriangleBvh::Refit(const std::vector<glm::vec3>& positions,
                                                      const std::vector<uint32_t>& indices,
                                                      const std::vector<uint32_t>& moved) const {
    const size_t vertexCount = positions.size();
    const auto fits = [&](uint32_t k) {
        return 3 * static_cast<size_t>(k) + 2 < indices.size() && indices[3 * k] < vertexCount &&
               indices[3 * k + 1] < vertexCount && indices[3 * k + 2] < vertexCount;
    };
    auto refit = std::make_shared<TriangleBvh>(*this);
    std::vector<Node>& nodes = refit->m_nodes;
    // The links are made for the first refit only: the hierarchies of mesh
    // entries, which never refit, do without them.
    if (refit->m_parents.size() != nodes.size()) {
        size_t triangleCount = 0;
        for (uint32_t k : m_triangles) {
            triangleCount = std::max<size_t>(triangleCount, k + 1);
        }
        refit->m_parents.assign(nodes.size(), kNone);
        refit->m_leafOf.assign(triangleCount, kNone);
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].count > 0) {
                for (uint32_t t = nodes[i].first; t < nodes[i].first + nodes[i].count; ++t) {
                    refit->m_leafOf[m_triangles[t]] = static_cast<uint32_t>(i);
                }
            } else {
                refit->m_parents[i + 1] = static_cast<uint32_t>(i);
                refit->m_parents[nodes[i].first] = static_cast<uint32_t>(i);
            }
        }
    }
    const std::vector<uint32_t>& parents = refit->m_parents;
    const std::vector<uint32_t>& leafOf = refit->m_leafOf;
    // Parents come before their children, so the changed nodes are made anew
    // from the highest index down, each after both its children.
    std::priority_queue<uint32_t> pending;
    for (uint32_t k : moved) {
        if (k < leafOf.size() && leafOf[k] != kNone) {
            pending.push(leafOf[k]);
        }
    }
    uint32_t last = kNone;
    while (!pending.empty()) {
        const uint32_t i = pending.top();
        pending.pop();
        if (i == last) {
            continue;
        }
        last = i;
        Node& node = nodes[i];
        if (node.count > 0) {
            for (uint32_t t = node.first; t < node.first + node.count; ++t) {
                const uint32_t k = m_triangles[t];
                if (!fits(k)) {
                    return nullptr;
                }
                const glm::vec3& a = positions[indices[3 * k]];
                const glm::vec3& b = positions[indices[3 * k + 1]];
                const glm::vec3& c = positions[indices[3 * k + 2]];
                const glm::vec3 lo = glm::min(a, glm::min(b, c));
                const glm::vec3 hi = glm::max(a, glm::max(b, c));
                node.min = t == node.first ? lo : glm::min(node.min, lo);
                node.max = t == node.first ? hi : glm::max(node.max, hi);
            }
        } else {
            const Node& left = nodes[i + 1];
            const Node& right = nodes[node.first];
            node.min = glm::min(left.min, right.min);
            node.max = glm::max(left.max, right.max);
        }
        if (parents[i] != kNone) {
            pending.push(parents[i]);
        }
    }
    if (!nodes.empty()) {
        const glm::vec3 far = glm::max(glm::abs(nodes[0].min), glm::abs(nodes[0].max));
        refit->m_maxAbsCoordinate = std::max(far.x, std::max(far.y, far.z));
    }
    return refit;
}

void TriangleBvh::CollectCandidates(const glm::vec3& origin, const glm::vec3& direction, float tolerance,
                                    std::vector<uint32_t>& triangles) const {
    if (m_nodes.empty()) {
        return;
    }
    // Per axis: a zero component tests the origin against the slab, any
    // other its entry and exit parameters (never 0 x inf).
    bool parallel[3];
    glm::vec3 inverse(0.0f);
    for (int axis = 0; axis < 3; ++axis) {
        parallel[axis] = direction[axis] == 0.0f;
        inverse[axis] = parallel[axis] ? 0.0f : 1.0f / direction[axis];
    }
    auto meets = [&](const Node& node) {
        float near = 0.0f;  // s >= 0 only
        float far = INFINITY;
        for (int axis = 0; axis < 3; ++axis) {
            const float lo = node.min[axis] - tolerance;
            const float hi = node.max[axis] + tolerance;
            if (parallel[axis]) {
                if (origin[axis] < lo || origin[axis] > hi) {
                    return false;
                }
                continue;
            }
            float enter = (lo - origin[axis]) * inverse[axis];
            float leave = (hi - origin[axis]) * inverse[axis];
            if (enter > leave) {
                std::swap(enter, leave);
            }
            near = std::max(near, enter);
            far = std::min(far, leave);
        }
        return near <= far;
    };
    uint32_t stack[kMaxDepth];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const Node& node = m_nodes[stack[--depth]];
        if (!meets(node)) {
            continue;
        }
        if (node.count > 0) {
            triangles.insert(triangles.end(), m_triangles.begin() + node.first,
                             m_triangles.begin() + node.first + node.count);
            continue;
        }
        const uint32_t self = static_cast<uint32_t>(&node - m_nodes.data());
        stack[depth++] = node.first;
        stack[depth++] = self + 1;
    }
}

}  // namespace qv
