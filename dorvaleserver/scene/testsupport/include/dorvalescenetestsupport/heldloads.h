// HeldLoads: the scene's load activity as a test holds it, in place of the
// loaders, for the steps that pause while a load runs.
#pragma once

#include <atomic>

#include <dorvalescene/core/loadactivity.h>

namespace qv::test {

// Any thread. Outlives the scenes it is set on.
class HeldLoads : public ILoadActivity {
public:
    bool IsLoading() const override { return m_held.load() > 0; }

    // One load, running from its making to its end.
    class Load {
    public:
        explicit Load(HeldLoads& loads) : m_loads(loads) { ++m_loads.m_held; }
        ~Load() { --m_loads.m_held; }
        Load(const Load&) = delete;
        Load& operator=(const Load&) = delete;

    private:
        HeldLoads& m_loads;
    };

private:
    std::atomic<int> m_held{0};
};

}  // namespace qv::test
