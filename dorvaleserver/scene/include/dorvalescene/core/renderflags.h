// RenderFlags: the server's fourteen render switches, and the copy of them
// that one render pass reads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>

namespace qv {

enum class RenderFlag : int {
    RenderViewport = 0,  // the server draws into its viewport window
    DeviceViewPass = 1,  // the pass being drawn is the device view
    MeshNodes = 2,
    GizmoNodes = 3,
    Texturing = 4,
    Lighting = 5,
    Reserved = 6,  // never set; stays false
    SceneAABB = 7,
    MeshNodeAABB = 8,
    GizmoNodeAABB = 9,
    MeshAABB = 10,
    MeshBV = 11,
    MeshComponentAABB = 12,
    MeshComponentBV = 13,
};

constexpr std::size_t kRenderFlagCount = 14;

// A plain copy of every switch, taken when a pass starts so that the whole pass
// sees one consistent set. All false when default-constructed.
struct RenderFlagValues {
    std::array<bool, kRenderFlagCount> values{};

    bool operator[](RenderFlag flag) const { return values[static_cast<std::size_t>(flag)]; }
    bool& operator[](RenderFlag flag) { return values[static_cast<std::size_t>(flag)]; }
};

// Owned by the server application. The main thread, the console thread and
// the server device's thread each write single switches; the main thread reads
// them. Every switch is its own atomic (relaxed): a pass that reads a switch
// just before or just after a concurrent write is correct either way.
class RenderFlags {
public:
    // The defaults: mesh nodes and gizmos drawn, textured and lit, no boxes.
    RenderFlags();
    RenderFlags(const RenderFlags&) = delete;
    RenderFlags& operator=(const RenderFlags&) = delete;

    // Called by every named setter before it stores its value, to ask the
    // application for a redraw. Set once, before other threads use the flags.
    void SetRedrawRequest(std::function<void()> requestRedraw);

    bool Get(RenderFlag flag) const;
    RenderFlagValues GetValues() const;

    // Written once by the command-line processing; asks for no redraw.
    void SetRenderViewport(bool value);
    bool GetRenderViewport() const { return Get(RenderFlag::RenderViewport); }
    // Written by the frame update before each render call; asks for no redraw.
    void SetDeviceViewPass(bool value);
    bool GetDeviceViewPass() const { return Get(RenderFlag::DeviceViewPass); }

    // Each asks for a redraw, then stores the value and returns it.
    bool SetMeshNodes(bool value) { return Set(RenderFlag::MeshNodes, value); }
    bool SetGizmoNodes(bool value) { return Set(RenderFlag::GizmoNodes, value); }
    bool SetTexturing(bool value) { return Set(RenderFlag::Texturing, value); }
    bool SetLighting(bool value) { return Set(RenderFlag::Lighting, value); }
    bool SetSceneAABB(bool value) { return Set(RenderFlag::SceneAABB, value); }
    bool SetMeshNodeAABB(bool value) { return Set(RenderFlag::MeshNodeAABB, value); }
    bool SetGizmoNodeAABB(bool value) { return Set(RenderFlag::GizmoNodeAABB, value); }
    bool SetMeshAABB(bool value) { return Set(RenderFlag::MeshAABB, value); }
    bool SetMeshBV(bool value) { return Set(RenderFlag::MeshBV, value); }
    bool SetMeshComponentAABB(bool value) { return Set(RenderFlag::MeshComponentAABB, value); }
    bool SetMeshComponentBV(bool value) { return Set(RenderFlag::MeshComponentBV, value); }

    bool GetMeshNodes() const { return Get(RenderFlag::MeshNodes); }
    bool GetGizmoNodes() const { return Get(RenderFlag::GizmoNodes); }
    bool GetTexturing() const { return Get(RenderFlag::Texturing); }
    bool GetLighting() const { return Get(RenderFlag::Lighting); }
    bool GetSceneAABB() const { return Get(RenderFlag::SceneAABB); }
    bool GetMeshNodeAABB() const { return Get(RenderFlag::MeshNodeAABB); }
    bool GetGizmoNodeAABB() const { return Get(RenderFlag::GizmoNodeAABB); }
    bool GetMeshAABB() const { return Get(RenderFlag::MeshAABB); }
    bool GetMeshBV() const { return Get(RenderFlag::MeshBV); }
    bool GetMeshComponentAABB() const { return Get(RenderFlag::MeshComponentAABB); }
    bool GetMeshComponentBV() const { return Get(RenderFlag::MeshComponentBV); }

private:
    bool Set(RenderFlag flag, bool value);
    void Store(RenderFlag flag, bool value);

    std::array<std::atomic<bool>, kRenderFlagCount> m_flags;
    std::function<void()> m_requestRedraw;
};

}  // namespace qv
