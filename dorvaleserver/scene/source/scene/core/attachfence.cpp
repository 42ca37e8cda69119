// AttachFence: the calling thread's cancel flag.
#include <dorvalescene/core/attachfence.h>

namespace qv {

namespace {

// Keeps one pointer per thread to a cancel flag, which a Scope sets and puts back so that scopes
// can nest; with no flag set, IsRaised is false.
thread_local const std::atomic<bool>* t_attachCancelled = nullptr;

}  // namespace

AttachFence::Scope::Scope(const std::atomic<bool>* cancelled) : m_previous(t_attachCancelled) {
    t_attachCancelled = cancelled;
}

AttachFence::Scope::~Scope() {
    t_attachCancelled = m_previous;
}

bool AttachFence::IsRaised() {
    const std::atomic<bool>* cancelled = t_attachCancelled;
    return cancelled != nullptr && cancelled->load();
}

}  // namespace qv
