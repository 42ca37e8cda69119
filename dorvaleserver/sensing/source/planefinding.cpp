// Plane finding over the observed-geometry cache.
#include <dorvalesensing/planefinding.h>

#include <thread>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>

namespace qv {

// Merges the coplanar features of many cache blocks into one list. Each accepted feature goes into
// the first candidate that takes it or starts a new one; then the candidates are merged with each
// other, and finalize adds the boundary and plane steps. A stop callback is polled between steps
// and ends the search with nullopt, which differs from an empty list, meaning nothing was found.
// IsPlaneFindingInterrupted suits such a callback and treats a null scene as not interrupted.
bool IsPlaneFindingInterrupted(Scene* scene) {
    return scene != nullptr && (scene->IsLoading() || scene->IsClearPending());
}

std::optional<std::vector<CoPlanarFeaturePtr>> FindCoPlanarFeatures(
    const std::vector<std::weak_ptr<GeometryCacheBlock>>& blocks, bool finalize,
    const std::function<bool()>& stop, const BlockFeatureFilter& accept) {
    auto stopped = [&stop] { return stop && stop(); };
    std::vector<CoPlanarFeaturePtr> working;
    for (const std::weak_ptr<GeometryCacheBlock>& weak : blocks) {
        // Held for the whole inner loop so the block outlives the use of its features; expired
        // blocks are skipped.
        std::shared_ptr<GeometryCacheBlock> block = weak.lock();
        if (!block) {
            continue;
        }
        const std::shared_ptr<const CoPlanarFeatureList> features = block->GetCoPlanarFeatures();
        for (const std::shared_ptr<const CoPlanarFeature>& feature : *features) {
            if (stopped()) {
                return std::nullopt;
            }
            if (accept && !accept(*block, *feature)) {
                continue;
            }
            bool merged = false;
            for (const CoPlanarFeaturePtr& candidate : working) {
                if (candidate->Merge(*feature)) {
                    merged = true;
                    break;
                }
                std::this_thread::yield();
            }
            if (!merged) {
                // A copy, because the block's feature is shared and const while later merges
                // change the candidate.
                working.push_back(std::make_shared<CoPlanarFeature>(*feature));
            }
        }
    }
    for (size_t i = 0; i < working.size(); ++i) {
        if (stopped()) {
            return std::nullopt;
        }
        // After an erase k stays put, since the next element has moved into its place: if A takes
        // B in [A, B, C], C is tested at the same index.
        for (size_t k = i + 1; k < working.size();) {
            if (working[i]->Merge(*working[k])) {
                working.erase(working.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                ++k;
            }
        }
        std::this_thread::yield();
    }
    if (!finalize) {
        return working;
    }
    for (const CoPlanarFeaturePtr& feature : working) {
        if (stopped()) {
            return std::nullopt;
        }
        feature->FinalizeBoundaries();
        std::this_thread::yield();
    }
    for (const CoPlanarFeaturePtr& feature : working) {
        if (stopped()) {
            return std::nullopt;
        }
        feature->GetOuterPlane(true);
        feature->GetInnerPlanes(true);
        std::this_thread::yield();
    }
    return working;
}

}  // namespace qv
