// SceneGraphCacheSlot: room beside a scene graph for one structure that a
// library built on the scene derives from the graph and keeps with it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace qv {

// The scene never reads the value: it only keeps it as long as the graph
// lives. Whoever fills the slot decides when its value is stale (e.g. by the
// graph's change count) and is the only one that stores into it, so it may
// cast the value back to its own type.
//
// Threads: Load and Store are lock-free and run on any thread; a filler that
// rebuilds holds GetRebuildMutex so that one rebuild runs at a time.
class SceneGraphCacheSlot {
public:
    // Null until something was stored.
    std::shared_ptr<const void> Load() const { return m_value.load(); }
    void Store(std::shared_ptr<const void> value) { m_value.store(std::move(value)); }
    std::mutex& GetRebuildMutex() { return m_rebuildMutex; }

private:
    std::mutex m_rebuildMutex;
    std::atomic<std::shared_ptr<const void>> m_value;
};

}  // namespace qv
