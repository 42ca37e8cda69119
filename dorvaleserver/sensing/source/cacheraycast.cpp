// Raycasts over the observed-geometry cache's blocks: each (node, entry) pair
// placed and tested once per call, its hits reported for every block.
#include <dorvalesensing/cacheraycast.h>

#include <map>
#include <utility>

#include <dorvalegeometry/entryraycast.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalescene/resources/meshentry.h>

#include "cachepairkey.h"

namespace qv {

namespace {

// What one cache raycast learns about a (source node, mesh entry) pair, kept
// for the rest of the call: the same pair is recorded in every block its
// faces cross. The pair holds its node and entry alive for the call (see
// CachePairKey).
struct CachedPair {
    std::shared_ptr<NodeBase> source;  // empty: node or entry gone
    std::shared_ptr<MeshEntry> entry;
    glm::mat4 world{1.0f};
    AABB worldBox;
    bool mayMeet = false;
    bool wholeDone = false;
    std::vector<RaycastHit> wholeHits;  // every face of the entry, untagged
};

class CacheRaycast {
public:
    CacheRaycast(const Ray& ray, bool acceptBackFaces)
        : m_ray(ray), m_inverse(InverseDirection(ray)), m_acceptBackFaces(acceptBackFaces) {}

    // Appends the block's hits, unsorted.
    void Block(const std::shared_ptr<GeometryCacheBlock>& block, std::vector<RaycastHit>& hits) {
        // The list and each face set are immutable snapshots: a capture that
        // replaces them meanwhile does not disturb this walk.
        const GeometryCacheBlock::RecordListPtr records = block->GetData();
        for (const GeometryCacheData& record : *records) {
            CachedPair& pair = Pair(record);
            // No face of an entry whose box the ray misses can be hit.
            if (!pair.source || !pair.mayMeet) {
                continue;
            }
            const GeometryCacheData::FaceSetPtr faces = record.GetFaces();
            const size_t first = hits.size();
            if (faces->size() == pair.entry->GetIndices().size() / 3) {
                // Every face of the entry: the same tests, through its
                // hierarchy, once per call.
                if (!pair.wholeDone) {
                    AppendEntryHits(*pair.entry, pair.world, m_ray, pair.worldBox, m_acceptBackFaces, m_scratch,
                                    pair.wholeHits);
                    pair.wholeDone = true;
                }
                hits.insert(hits.end(), pair.wholeHits.begin(), pair.wholeHits.end());
            } else {
                AppendEntryFaceHits(*pair.entry, pair.world, *faces, m_ray, m_acceptBackFaces, hits);
            }
            for (size_t i = first; i < hits.size(); ++i) {
                hits[i].block = block;
            }
        }
    }

private:
    CachedPair& Pair(const GeometryCacheData& record) {
        auto [found, added] = m_pairs.try_emplace({record.GetSource(), record.GetEntry()});
        CachedPair& pair = found->second;
        if (added) {
            pair.source = record.GetSource().lock();
            pair.entry = record.GetEntry().lock();
            if (!pair.source || !pair.entry) {
                pair.source.reset();
                pair.entry.reset();
            } else {
                pair.world = pair.source->GetWorldTransform();
                pair.mayMeet = RayMayMeetEntry(*pair.entry, pair.world, m_ray, m_inverse, pair.worldBox);
            }
        }
        return pair;
    }

    const Ray& m_ray;
    const glm::vec3 m_inverse;
    const bool m_acceptBackFaces;
    std::map<CachePairKey, CachedPair, CachePairLess> m_pairs;
    EntryRayScratch m_scratch;
};

}  // namespace

std::vector<RaycastHit> RaycastCacheBlock(const std::weak_ptr<GeometryCacheBlock>& weak, const Ray& ray,
                                          bool acceptBackFaces) {
    return RaycastCacheBlocks({weak}, ray, acceptBackFaces);
}

std::vector<RaycastHit> RaycastCacheBlocks(const std::vector<std::weak_ptr<GeometryCacheBlock>>& blocks,
                                           const Ray& ray, bool acceptBackFaces) {
    std::vector<RaycastHit> hits;
    CacheRaycast cast(ray, acceptBackFaces);
    for (const std::weak_ptr<GeometryCacheBlock>& weak : blocks) {
        std::shared_ptr<GeometryCacheBlock> block = weak.lock();
        if (block && block->IsEnabled()) {
            cast.Block(block, hits);
        }
    }
    SortHits(hits);
    return hits;
}

}  // namespace qv
