// CacheRaycastView: the build from the blocks' records and the cast through
// the triangle hierarchy.
#include <dorvalesensing/cacheraycastview.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

#include <dorvalegeometry/trianglebvh.h>
#include <dorvalescene/core/geometryepoch.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalescene/resources/meshentry.h>

#include "cachepairkey.h"

namespace qv {

namespace {

// The hierarchy's boxes grow by this fraction of the size of the coordinates
// involved, far above the rounding of the slab test, so that no face the
// triangle test would hit is left out (as the mesh raycasts do).
constexpr float kViewBoxTolerance = 1e-4f;

// Gives the largest absolute component, so (-7, 2, 3) yields 7. Candidates scales its box
// tolerance by it.
float LargestMagnitude(const glm::vec3& v) {
    return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z)));
}

// What the build holds of one pair; the references keep node and entry alive
// until the build ends (see CachePairKey).
struct ViewPairSource {
    std::shared_ptr<NodeBase> node;  // empty: node or entry gone, or no positions
    std::shared_ptr<MeshEntry> entry;
    // Taken once during the build and baked into the corners: a node that moves later does not
    // move its triangles.
    glm::mat4 world{1.0f};
    // From a face number of the entry to its triangle in the view. A face recorded by several
    // blocks thus becomes one triangle with several owners.
    std::unordered_map<uint32_t, uint32_t> triangleOfFace;
};

}  // namespace

// Numbers the enabled blocks and the distinct pairs, turns each recorded face into one world-space
// triangle, then flattens the owner lists and builds the hierarchy. The epoch is the count the
// caller took before the call, so a change during the build leaves the view stale.
std::shared_ptr<const CacheRaycastView> CacheRaycastView::Build(
    const std::vector<std::shared_ptr<GeometryCacheBlock>>& blocks, uint64_t epoch) {
    std::shared_ptr<CacheRaycastView> view(new CacheRaycastView());
    view->m_epoch = epoch;
    std::map<CachePairKey, uint32_t, CachePairLess> pairIndex;
    std::vector<ViewPairSource> sources;
    std::vector<std::vector<uint32_t>> owners;  // per triangle
    for (const std::shared_ptr<GeometryCacheBlock>& block : blocks) {
        if (!block || !block->IsEnabled()) {
            continue;
        }
        // Counts kept blocks only: of an enabled, a disabled and another enabled block, the last
        // gets index 1.
        const auto blockIndex = static_cast<uint32_t>(view->m_blocks.size());
        view->m_blocks.push_back(block);
        const GeometryCacheBlock::RecordListPtr records = block->GetData();
        for (const GeometryCacheData& record : *records) {
            // The next free number is used only if the pair is new; a known pair keeps its own.
            // One number serves both sources and m_pairs, which grow together.
            auto [found, added] =
                pairIndex.try_emplace(CachePairKey{record.GetSource(), record.GetEntry()},
                                      static_cast<uint32_t>(sources.size()));
            const uint32_t pairNumber = found->second;
            if (added) {
                ViewPairSource source;
                Pair pair;
                source.node = record.GetSource().lock();
                source.entry = record.GetEntry().lock();
                const AABB local = source.entry ? source.entry->GetAABB() : AABB();
                // A box with min.x above max.x marks an entry without positions.
                pair.hasPositions = source.node && source.entry && local.min.x <= local.max.x;
                if (pair.hasPositions) {
                    // The graph's count before the transform: a move after it
                    // leaves the view stale.
                    if (std::shared_ptr<SceneGraph> graph = source.node->GetSceneGraph()) {
                        auto counter = graph->GetChangeCounter();
                        // Each graph is noted once, with the count its first pair saw. Keeping
                        // that oldest count means a change between two pairs of the same graph
                        // still makes the view stale.
                        const bool known = std::any_of(view->m_graphs.begin(), view->m_graphs.end(),
                                                       [&counter](const auto& seen) { return seen.first == counter; });
                        if (!known) {
                            view->m_graphs.emplace_back(counter, counter->load(std::memory_order_acquire));
                        }
                    }
                    source.world = source.node->GetWorldTransform();
                    pair.worldBox = TransformAABB(local, source.world);
                } else {
                    source.node.reset();  // nothing of it can be hit
                }
                // Pushed for unusable pairs too: the numbering stays aligned, and later records of
                // the pair find it and are skipped.
                sources.push_back(std::move(source));
                view->m_pairs.push_back(pair);
            }
            ViewPairSource& source = sources[pairNumber];
            if (!source.node) {
                continue;
            }
            const std::vector<uint32_t>& indices = source.entry->GetIndices();
            const std::vector<glm::vec3>& positions = source.entry->GetPositions();
            const size_t faceCount = indices.size() / 3;
            auto add = [&](uint32_t face) {
                const uint32_t i0 = indices[3 * face];
                const uint32_t i1 = indices[3 * face + 1];
                const uint32_t i2 = indices[3 * face + 2];
                if (i0 >= positions.size() || i1 >= positions.size() || i2 >= positions.size()) {
                    return;  // as the cache raycasts skip it
                }
                // A new face takes the next triangle number. Three corners are added per triangle,
                // so triangle k owns corners 3k to 3k + 2; triangle 2 has corners 6, 7 and 8.
                auto [slot, fresh] =
                    source.triangleOfFace.try_emplace(face, static_cast<uint32_t>(view->m_triangles.size()));
                if (fresh) {
                    view->m_corners.push_back(TransformPoint(source.world, positions[i0]));
                    view->m_corners.push_back(TransformPoint(source.world, positions[i1]));
                    view->m_corners.push_back(TransformPoint(source.world, positions[i2]));
                    Triangle triangle;
                    triangle.pair = pairNumber;
                    view->m_triangles.push_back(triangle);
                    owners.emplace_back();
                }
                // Added once per record, so a block with two records of the same face is listed
                // twice and reports two hits, as in the cache raycasts.
                owners[slot->second].push_back(blockIndex);
            };
            const GeometryCacheData::FaceSetPtr faces = record.GetFaces();
            if (faces->size() == faceCount) {
                // Taken as the whole entry, as the cache raycasts take it.
                for (uint32_t face = 0; face < faceCount; ++face) {
                    add(face);
                }
            } else {
                for (uint32_t face : *faces) {
                    if (face < faceCount) {
                        add(face);
                    }
                }
            }
        }
    }
    // Packs the per-triangle lists into one array: lists {0} and {0, 2} become 0, 0, 2, and the
    // second triangle gets firstOwner 1 and ownerCount 2.
    for (size_t k = 0; k < view->m_triangles.size(); ++k) {
        view->m_triangles[k].firstOwner = static_cast<uint32_t>(view->m_owners.size());
        view->m_triangles[k].ownerCount = static_cast<uint32_t>(owners[k].size());
        view->m_owners.insert(view->m_owners.end(), owners[k].begin(), owners[k].end());
    }
    // Triangles share no corners, so the index list simply counts up and the hierarchy's triangle
    // numbers equal those of m_triangles.
    std::vector<uint32_t> cornerIndices(view->m_corners.size());
    for (size_t i = 0; i < cornerIndices.size(); ++i) {
        cornerIndices[i] = static_cast<uint32_t>(i);
    }
    view->m_bvh = TriangleBvh::Build(view->m_corners, cornerIndices);
    return view;
}

// Compares only counters and reads no record: one difference in the geometry epoch or in the count
// of a graph involved makes the view stale.
bool CacheRaycastView::IsCurrent() const {
    if (m_epoch != GeometryEpoch::Current()) {
        return false;
    }
    for (const auto& [counter, count] : m_graphs) {
        if (counter->load(std::memory_order_acquire) != count) {
            return false;
        }
    }
    return true;
}

// The result refers to this thread's buffer and holds only until the thread's next call. With
// coordinates up to 20 and a ray origin at 50, the boxes grow by 1e-4 * 50 = 0.005.
const std::vector<uint32_t>& CacheRaycastView::Candidates(const Ray& ray, bool sorted) const {
    // Reused by the casts of one thread.
    thread_local std::vector<uint32_t> candidates;
    candidates.clear();
    const float size = std::max(m_bvh->GetMaxAbsCoordinate(), LargestMagnitude(ray.origin));
    m_bvh->CollectCandidates(ray.origin, ray.direction, kViewBoxTolerance * size, candidates);
    if (sorted) {
        std::sort(candidates.begin(), candidates.end());
    }
    return candidates;
}

// Runs the exact triangle test on one candidate. A miss is an empty hit, which callers recognise
// by a distance that is not above 0; written that way, the check rejects NaN too.
RaycastHit CacheRaycastView::TestFace(uint32_t k, const Ray& ray, const glm::vec3& inverse,
                                      bool acceptBackFaces) const {
    RaycastHit hit =
        IntersectRayTriangle(ray, m_corners[3 * k], m_corners[3 * k + 1], m_corners[3 * k + 2], acceptBackFaces);
    if (!(hit.distance > 0.0f)) {
        return RaycastHit{};
    }
    // No face of an entry whose box the ray misses counts, as in the cache
    // raycasts (which test that box first).
    const AABB& box = m_pairs[m_triangles[k].pair].worldBox;
    if (!AABBContainsPoint(box, ray.origin) && !(IntersectRayAABB(box, ray, inverse).distance > 0.0f)) {
        return RaycastHit{};
    }
    return hit;
}

// Tests each candidate once and copies its hit for every owning block, so a face recorded in three
// blocks gives three hits at the same distance.
std::vector<RaycastHit> CacheRaycastView::Cast(const Ray& ray, bool acceptBackFaces) const {
    std::vector<RaycastHit> hits;
    if (m_triangles.empty()) {
        return hits;
    }
    const glm::vec3 inverse(1.0f / ray.direction.x, 1.0f / ray.direction.y, 1.0f / ray.direction.z);
    // Sorted, so that hits enter SortHits in build order whatever order the hierarchy returned
    // them in.
    for (uint32_t k : Candidates(ray, true)) {
        const RaycastHit hit = TestFace(k, ray, inverse, acceptBackFaces);
        if (!(hit.distance > 0.0f)) {
            continue;
        }
        const Triangle& triangle = m_triangles[k];
        for (uint32_t i = 0; i < triangle.ownerCount; ++i) {
            RaycastHit owned = hit;
            owned.block = m_blocks[m_owners[triangle.firstOwner + i]];
            hits.push_back(std::move(owned));
        }
    }
    SortHits(hits);
    return hits;
}

// The single-hit form of Cast, without sorting or per-owner copies. On false, nearest is left
// untouched.
bool CacheRaycastView::CastNearest(const Ray& ray, bool acceptBackFaces, RaycastHit& nearest) const {
    if (m_triangles.empty()) {
        return false;
    }
    const glm::vec3 inverse(1.0f / ray.direction.x, 1.0f / ray.direction.y, 1.0f / ray.direction.z);
    uint32_t best = 0;
    RaycastHit bestHit;
    // Candidates come unsorted here, so ties are settled by number: if triangles 7 and 3 are both
    // hit at 2.0, 3 wins whichever comes first.
    for (uint32_t k : Candidates(ray, false)) {
        RaycastHit hit = TestFace(k, ray, inverse, acceptBackFaces);
        const bool first = !(bestHit.distance > 0.0f);
        if (hit.distance > 0.0f &&
            (first || hit.distance < bestHit.distance || (hit.distance == bestHit.distance && k < best))) {
            bestHit = hit;
            best = k;
        }
    }
    if (!(bestHit.distance > 0.0f)) {
        return false;
    }
    // The first owner is the earliest block in build order. There is always one, since a triangle
    // is created just before its first owner is added.
    bestHit.block = m_blocks[m_owners[m_triangles[best].firstOwner]];
    bestHit.nodeGone = true;  // as SortHits marks a hit without a node
    nearest = std::move(bestHit);
    return true;
}

}  // namespace qv
