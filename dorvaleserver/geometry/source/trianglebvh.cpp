// Triangle hierarchy: median split on the widest axis of the triangle
// centres, a few triangles per leaf.
#include <dorvalegeometry/trianglebvh.h>

#include <algorithm>
#include <cmath>
#include <bit>

#include <glm/common.hpp>

namespace qv {

namespace {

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
                   uint32_t end, uint32_t leafTriangles, std::vector<glm::vec3>& lows, std::vector<glm::vec3>& highs,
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
    if (end - begin <= leafTriangles) {
        return node;
    }
    const glm::vec3 extent = centreHi - centreLo;
    const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : (extent.y >= extent.z ? 1 : 2);
    const uint32_t middle = begin + (end - begin) / 2;
    std::nth_element(triangles.begin() + begin, triangles.begin() + middle, triangles.begin() + end,
                     [&](uint32_t left, uint32_t right) { return bounds[left].centre[axis] < bounds[right].centre[axis]; });
    counts[node] = 0;  // inner
    BuildNode(triangles, bounds, begin, middle, leafTriangles, lows, highs, firsts, counts);  // at node + 1
    firsts[node] = BuildNode(triangles, bounds, middle, end, leafTriangles, lows, highs, firsts, counts);
    return node;
}

}  // namespace

std::shared_ptr<const TriangleBvh> TriangleBvh::Build(const std::vector<glm::vec3>& positions,
                                                      const std::vector<uint32_t>& indices,
                                                      uint32_t leafTriangles) {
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
    BuildNode(bvh->m_triangles, bounds, 0, static_cast<uint32_t>(bvh->m_triangles.size()),
              std::max<uint32_t>(leafTriangles, 1), lows, highs, firsts, counts);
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
    if (!refit->m_links) {
        auto links = std::make_shared<Links>();
        size_t triangleCount = 0;
        for (uint32_t k : m_triangles) {
            triangleCount = std::max<size_t>(triangleCount, k + 1);
        }
        links->parents.assign(nodes.size(), kNone);
        links->leafOf.assign(triangleCount, kNone);
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].count > 0) {
                for (uint32_t t = nodes[i].first; t < nodes[i].first + nodes[i].count; ++t) {
                    links->leafOf[m_triangles[t]] = static_cast<uint32_t>(i);
                }
            } else {
                links->parents[i + 1] = static_cast<uint32_t>(i);
                links->parents[nodes[i].first] = static_cast<uint32_t>(i);
            }
        }
        refit->m_links = std::move(links);
    }
    const std::vector<uint32_t>& parents = refit->m_links->parents;
    const std::vector<uint32_t>& leafOf = refit->m_links->leafOf;
    // The moved triangles' leaves and every node above them, one bit each;
    // parents come before their children, so they are made anew from the
    // highest index down, each after both its children.
    std::vector<uint64_t> changed((nodes.size() + 63) / 64, 0);
    const auto isChanged = [&changed](uint32_t i) { return (changed[i / 64] >> (i % 64) & 1) != 0; };
    for (uint32_t k : moved) {
        if (k >= leafOf.size()) {
            continue;
        }
        for (uint32_t i = leafOf[k]; i != kNone && !isChanged(i); i = parents[i]) {
            changed[i / 64] |= uint64_t{1} << (i % 64);
        }
    }
    for (size_t word = changed.size(); word-- > 0;) {
        for (uint64_t bits = changed[word]; bits != 0;) {
            const int bit = 63 - std::countl_zero(bits);
            bits &= ~(uint64_t{1} << bit);
            const auto i = static_cast<uint32_t>(word * 64 + static_cast<size_t>(bit));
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
    // other its entry and exit parameters (never 0 x inf). The slab's ends
    // are taken relative to the origin grown by the tolerance, whose
    // rounding the tolerance dwarfs.
    bool anyParallel = false;
    bool parallel[3];
    glm::vec3 inverse(0.0f);
    for (int axis = 0; axis < 3; ++axis) {
        parallel[axis] = direction[axis] == 0.0f;
        inverse[axis] = parallel[axis] ? 0.0f : 1.0f / direction[axis];
        // A component so small that its inverse overflows takes the careful
        // test too.
        anyParallel = anyParallel || parallel[axis] || !std::isfinite(inverse[axis]);
    }
    const glm::vec3 low = origin + glm::vec3(tolerance);   // min - tolerance - origin = min - low
    const glm::vec3 high = origin - glm::vec3(tolerance);  // max + tolerance - origin = max - high
    auto meetsParallel = [&](const Node& node) {
        float near = 0.0f;  // s >= 0 only
        float far = INFINITY;
        for (int axis = 0; axis < 3; ++axis) {
            const float lo = node.min[axis] - low[axis];
            const float hi = node.max[axis] - high[axis];
            if (parallel[axis]) {
                if (lo > 0.0f || hi < 0.0f) {
                    return false;
                }
                continue;
            }
            float enter = lo * inverse[axis];
            float leave = hi * inverse[axis];
            if (enter > leave) {
                std::swap(enter, leave);
            }
            near = std::max(near, enter);
            far = std::min(far, leave);
        }
        return near <= far;
    };
    // The usual ray: no branch per axis.
    const float lx = low.x, ly = low.y, lz = low.z;
    const float hx = high.x, hy = high.y, hz = high.z;
    const float ix = inverse.x, iy = inverse.y, iz = inverse.z;
    auto meets = [=](const Node& node) {
        const float ax = (node.min.x - lx) * ix;
        const float bx = (node.max.x - hx) * ix;
        const float ay = (node.min.y - ly) * iy;
        const float by = (node.max.y - hy) * iy;
        const float az = (node.min.z - lz) * iz;
        const float bz = (node.max.z - hz) * iz;
        const float near = std::max(std::max(std::min(ax, bx), std::min(ay, by)), std::max(std::min(az, bz), 0.0f));
        const float far = std::min(std::max(ax, bx), std::min(std::max(ay, by), std::max(az, bz)));
        return near <= far;
    };
    const Node* nodes = m_nodes.data();
    auto walk = [&](const auto& test) {
        if (!test(nodes[0])) {
            return;
        }
        // Nodes whose boxes the ray meets, tested before they are pushed.
        uint32_t stack[kMaxDepth];
        int depth = 0;
        stack[depth++] = 0;
        while (depth > 0) {
            const uint32_t self = stack[--depth];
            const Node& node = nodes[self];
            if (node.count > 0) {
                triangles.insert(triangles.end(), m_triangles.begin() + node.first,
                                 m_triangles.begin() + node.first + node.count);
                continue;
            }
            if (test(nodes[node.first])) {
                stack[depth++] = node.first;
            }
            if (test(nodes[self + 1])) {
                stack[depth++] = self + 1;
            }
        }
    };
    if (anyParallel) {
        walk(meetsParallel);
    } else {
        walk(meets);
    }
}

}  // namespace qv
