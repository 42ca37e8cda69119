// The render switches: defaults and the setters that ask for a redraw.
#include <dorvalescene/core/renderflags.h>

#include <utility>

namespace qv {

// Everything is switched off first, so a switch that is not named below starts as false.
RenderFlags::RenderFlags() {
    for (std::atomic<bool>& flag : m_flags) {
        flag.store(false, std::memory_order_relaxed);
    }
    Store(RenderFlag::MeshNodes, true);
    Store(RenderFlag::GizmoNodes, true);
    Store(RenderFlag::Texturing, true);
    Store(RenderFlag::Lighting, true);
}

// The callback is a plain member, unlike the atomic switches, so it has to be in place before
// other threads call Set.
void RenderFlags::SetRedrawRequest(std::function<void()> requestRedraw) {
    m_requestRedraw = std::move(requestRedraw);
}

bool RenderFlags::Get(RenderFlag flag) const {
    return m_flags[static_cast<std::size_t>(flag)].load(std::memory_order_relaxed);
}

// Each switch is read by itself, so a setter on another thread may land between two reads. Whoever
// works on the copy sees one fixed value per switch.
RenderFlagValues RenderFlags::GetValues() const {
    RenderFlagValues values;
    for (std::size_t i = 0; i < kRenderFlagCount; ++i) {
        values.values[i] = m_flags[i].load(std::memory_order_relaxed);
    }
    return values;
}

// Goes through Store and not Set, so it asks for no redraw.
void RenderFlags::SetRenderViewport(bool value) {
    Store(RenderFlag::RenderViewport, value);
}

void RenderFlags::SetDeviceViewPass(bool value) {
    Store(RenderFlag::DeviceViewPass, value);
}

bool RenderFlags::Set(RenderFlag flag, bool value) {
    if (m_requestRedraw) {
        m_requestRedraw();
    }
    Store(flag, value);
    return value;
}

void RenderFlags::Store(RenderFlag flag, bool value) {
    m_flags[static_cast<std::size_t>(flag)].store(value, std::memory_order_relaxed);
}

}  // namespace qv
