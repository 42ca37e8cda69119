// Triangle hierarchy: median split on the widest axis of the triangle
// centres, a few triangles per leaf, the binary tree then gathered into
// nodes of four children tested together.
#include <dorvalegeometry/trianglebvh.h>

#include <algorithm>
#include <array>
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

// The binary tree as BuildNode leaves it, by columns.
struct BinaryTree {
    std::vector<glm::vec3> lows, highs;
    std::vector<uint32_t> firsts, counts;

    bool IsLeaf(uint32_t node) const { return counts[node] > 0; }
    float HalfArea(uint32_t node) const {
        const glm::vec3 d = highs[node] - lows[node];
        return d.x * d.y + d.y * d.z + d.z * d.x;
    }
};

// A wide node's slot c: its box, and what it holds (see TriangleBvh::Node).
template <typename WideNode>
void SetSlot(WideNode& node, int c, const glm::vec3& lo, const glm::vec3& hi, uint32_t first, uint32_t count) {
    node.minX[c] = lo.x;
    node.minY[c] = lo.y;
    node.minZ[c] = lo.z;
    node.maxX[c] = hi.x;
    node.maxY[c] = hi.y;
    node.maxZ[c] = hi.z;
    node.first[c] = first;
    node.count[c] = count;
}
template <typename WideNode>
glm::vec3 SlotLow(const WideNode& node, int c) {
    return glm::vec3(node.minX[c], node.minY[c], node.minZ[c]);
}
template <typename WideNode>
glm::vec3 SlotHigh(const WideNode& node, int c) {
    return glm::vec3(node.maxX[c], node.maxY[c], node.maxZ[c]);
}
// The largest coordinate magnitude of the boxes of the used slots of root.
template <typename WideNode, int kWidth>
float MaxAbsCoordinate(const WideNode& root, uint32_t unused) {
    glm::vec3 far(0.0f);
    for (int c = 0; c < kWidth && root.count[c] != unused; ++c) {
        far = glm::max(far, glm::max(glm::abs(SlotLow(root, c)), glm::abs(SlotHigh(root, c))));
    }
    return std::max(far.x, std::max(far.y, far.z));
}

// Appends the wide node over binary inner node `inner` and, after it, the
// wide nodes below; returns its index. Its slots start as inner's two
// children; while a slot is free, the inner slot of the largest box is
// replaced by its two children, as the ray is likelier to meet it.
template <typename WideNode>
uint32_t AppendWideNode(const BinaryTree& tree, uint32_t inner, std::vector<WideNode>& wide, uint32_t width,
                        uint32_t unused) {
    std::array<uint32_t, 4> slots{inner + 1, tree.firsts[inner], 0, 0};
    uint32_t used = 2;
    while (used < width) {
        int widest = -1;
        for (uint32_t c = 0; c < used; ++c) {
            if (!tree.IsLeaf(slots[c]) &&
                (widest < 0 || tree.HalfArea(slots[c]) > tree.HalfArea(slots[static_cast<uint32_t>(widest)]))) {
                widest = static_cast<int>(c);
            }
        }
        if (widest < 0) {
            break;
        }
        const uint32_t split = slots[static_cast<uint32_t>(widest)];
        slots[static_cast<uint32_t>(widest)] = split + 1;
        slots[used++] = tree.firsts[split];
    }
    const auto index = static_cast<uint32_t>(wide.size());
    wide.emplace_back();
    for (uint32_t c = 0; c < width; ++c) {
        const int slot = static_cast<int>(c);
        if (c >= used) {
            SetSlot(wide[index], slot, glm::vec3(0.0f), glm::vec3(0.0f), 0, unused);
            continue;
        }
        const uint32_t b = slots[c];
        if (tree.IsLeaf(b)) {
            SetSlot(wide[index], slot, tree.lows[b], tree.highs[b], tree.firsts[b], tree.counts[b]);
        } else {
            // Appended first: wide grows there.
            const uint32_t child = AppendWideNode(tree, b, wide, width, unused);
            SetSlot(wide[index], slot, tree.lows[b], tree.highs[b], child, 0);
        }
    }
    return index;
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
    BinaryTree tree;
    BuildNode(bvh->m_triangles, bounds, 0, static_cast<uint32_t>(bvh->m_triangles.size()),
              std::max<uint32_t>(leafTriangles, 1), tree.lows, tree.highs, tree.firsts, tree.counts);
    bvh->m_nodes.reserve(tree.lows.size() / 2 + 1);
    if (tree.IsLeaf(0)) {
        // One leaf: a root of one used slot.
        Node& root = bvh->m_nodes.emplace_back();
        SetSlot(root, 0, tree.lows[0], tree.highs[0], tree.firsts[0], tree.counts[0]);
        for (int c = 1; c < kWidth; ++c) {
            SetSlot(root, c, glm::vec3(0.0f), glm::vec3(0.0f), 0, kUnusedSlot);
        }
    } else {
        AppendWideNode(tree, 0, bvh->m_nodes, kWidth, kUnusedSlot);
    }
    bvh->m_maxAbsCoordinate = MaxAbsCoordinate<Node, kWidth>(bvh->m_nodes[0], kUnusedSlot);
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
        links->parentSlots.assign(nodes.size(), 0);
        links->leafOf.assign(triangleCount, kNone);
        links->leafSlots.assign(triangleCount, 0);
        for (size_t i = 0; i < nodes.size(); ++i) {
            for (int c = 0; c < kWidth; ++c) {
                const uint32_t count = nodes[i].count[c];
                if (count == kUnusedSlot) {
                    continue;
                }
                if (count == 0) {
                    links->parents[nodes[i].first[c]] = static_cast<uint32_t>(i);
                    links->parentSlots[nodes[i].first[c]] = static_cast<uint8_t>(c);
                    continue;
                }
                for (uint32_t t = nodes[i].first[c]; t < nodes[i].first[c] + count; ++t) {
                    links->leafOf[m_triangles[t]] = static_cast<uint32_t>(i);
                    links->leafSlots[m_triangles[t]] = static_cast<uint8_t>(c);
                }
            }
        }
        refit->m_links = std::move(links);
    }
    const Links& links = *refit->m_links;
    // Per node, a bit for each slot whose box is made anew: the slots of the
    // moved triangles' leaves and, above them, the slot of each node whose
    // box may have changed. Children come after their parents, so the nodes
    // are gone through from the highest index down, each after its children.
    std::vector<uint8_t> stale(nodes.size(), 0);
    uint32_t lowest = static_cast<uint32_t>(nodes.size());
    for (uint32_t k : moved) {
        if (k >= links.leafOf.size() || links.leafOf[k] == kNone) {
            continue;
        }
        uint32_t node = links.leafOf[k];
        uint8_t bit = static_cast<uint8_t>(1u << links.leafSlots[k]);
        while (true) {
            const bool seen = stale[node] != 0;
            stale[node] |= bit;
            lowest = std::min(lowest, node);
            // A node already marked has its way up marked.
            if (seen || links.parents[node] == kNone) {
                break;
            }
            bit = static_cast<uint8_t>(1u << links.parentSlots[node]);
            node = links.parents[node];
        }
    }
    for (uint32_t i = static_cast<uint32_t>(nodes.size()); i-- > lowest;) {
        Node& node = nodes[i];
        for (unsigned mask = stale[i]; mask != 0; mask &= mask - 1) {
            const int c = std::countr_zero(mask);
            const uint32_t count = node.count[c];
            glm::vec3 lo;
            glm::vec3 hi;
            if (count == 0) {
                const Node& child = nodes[node.first[c]];
                lo = SlotLow(child, 0);
                hi = SlotHigh(child, 0);
                for (int d = 1; d < kWidth && child.count[d] != kUnusedSlot; ++d) {
                    lo = glm::min(lo, SlotLow(child, d));
                    hi = glm::max(hi, SlotHigh(child, d));
                }
            } else {
                for (uint32_t t = node.first[c]; t < node.first[c] + count; ++t) {
                    const uint32_t k = m_triangles[t];
                    if (!fits(k)) {
                        return nullptr;
                    }
                    const glm::vec3& a = positions[indices[3 * k]];
                    const glm::vec3& b = positions[indices[3 * k + 1]];
                    const glm::vec3& v = positions[indices[3 * k + 2]];
                    const glm::vec3 triangleLo = glm::min(a, glm::min(b, v));
                    const glm::vec3 triangleHi = glm::max(a, glm::max(b, v));
                    lo = t == node.first[c] ? triangleLo : glm::min(lo, triangleLo);
                    hi = t == node.first[c] ? triangleHi : glm::max(hi, triangleHi);
                }
            }
            SetSlot(node, c, lo, hi, node.first[c], count);
        }
    }
    if (!nodes.empty()) {
        refit->m_maxAbsCoordinate = MaxAbsCoordinate<Node, kWidth>(nodes[0], kUnusedSlot);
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
    // Each test sets bit c of its result for each slot c whose box the ray
    // meets, unused slots included (the walk drops those).
    auto meetsParallel = [&](const Node& node) {
        const float* mins[3] = {node.minX, node.minY, node.minZ};
        const float* maxs[3] = {node.maxX, node.maxY, node.maxZ};
        unsigned mask = 0;
        for (int c = 0; c < kWidth; ++c) {
            float near = 0.0f;  // s >= 0 only
            float far = INFINITY;
            bool outside = false;
            for (int axis = 0; axis < 3 && !outside; ++axis) {
                const float lo = mins[axis][c] - low[axis];
                const float hi = maxs[axis][c] - high[axis];
                if (parallel[axis]) {
                    outside = lo > 0.0f || hi < 0.0f;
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
            mask |= !outside && near <= far ? 1u << c : 0u;
        }
        return mask;
    };
    // The usual ray: no branch per axis, the four slots side by side.
    const float lx = low.x, ly = low.y, lz = low.z;
    const float hx = high.x, hy = high.y, hz = high.z;
    const float ix = inverse.x, iy = inverse.y, iz = inverse.z;
    auto meets = [=](const Node& node) {
        int32_t hit[kWidth];
        for (int c = 0; c < kWidth; ++c) {
            const float ax = (node.minX[c] - lx) * ix;
            const float bx = (node.maxX[c] - hx) * ix;
            const float ay = (node.minY[c] - ly) * iy;
            const float by = (node.maxY[c] - hy) * iy;
            const float az = (node.minZ[c] - lz) * iz;
            const float bz = (node.maxZ[c] - hz) * iz;
            const float near =
                std::max(std::max(std::min(ax, bx), std::min(ay, by)), std::max(std::min(az, bz), 0.0f));
            const float far = std::min(std::max(ax, bx), std::min(std::max(ay, by), std::max(az, bz)));
            hit[c] = near <= far ? 1 : 0;
        }
        unsigned mask = 0;
        for (int c = 0; c < kWidth; ++c) {
            mask |= static_cast<unsigned>(hit[c]) << c;
        }
        return mask;
    };
    const Node* nodes = m_nodes.data();
    const uint32_t* order = m_triangles.data();
    auto walk = [&](const auto& test) {
        // Nodes still to test; each pushes at most kWidth - 1 more than it
        // takes, once per level.
        uint32_t stack[(kWidth - 1) * kMaxDepth + 1];
        int depth = 0;
        stack[depth++] = 0;
        while (depth > 0) {
            const Node& node = nodes[stack[--depth]];
            for (unsigned mask = test(node); mask != 0; mask &= mask - 1) {
                const int c = std::countr_zero(mask);
                const uint32_t count = node.count[c];
                if (count == 0) {
                    stack[depth++] = node.first[c];
                } else if (count != kUnusedSlot) {
                    triangles.insert(triangles.end(), order + node.first[c], order + node.first[c] + count);
                }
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
