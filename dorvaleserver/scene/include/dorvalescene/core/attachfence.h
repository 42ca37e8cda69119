// AttachFence: keeps what a cancelled build would still attach out of the
// scene graphs.
#pragma once

#include <atomic>

namespace qv {

// A thread that builds nodes into a scene (a load) marks itself with the
// flag that cancels its build; once the flag is raised the scene graphs
// refuse the roots the thread adds. The graph reads the flag under its own
// lock, so a clear that raises the flags of the builds it cancels before it
// empties the graphs either removes a root or sees it refused: nothing such
// a build attaches outlives the clear.
//
// Threads: the scope and the question are the calling thread's own. The
// flag is not owned; it outlives the scope.
class AttachFence {
public:
    class Scope {
    public:
        // cancelled may be null: the thread builds for no one that cancels.
        explicit Scope(const std::atomic<bool>* cancelled);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const std::atomic<bool>* m_previous;
    };

    // Whether the calling thread's build was cancelled.
    static bool IsRaised();
};

}  // namespace qv
