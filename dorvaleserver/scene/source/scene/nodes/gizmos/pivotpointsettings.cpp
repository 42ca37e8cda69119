// PivotPointSettings: the values, their listeners and their write-back.
#include <dorvalescene/nodes/gizmos/pivotpointsettings.h>

#include <atomic>
#include <mutex>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/boundsettings.h>

namespace qv {

namespace {

// Holds the pivot point's offsets, size and texture path, and keeps them in step with a
// configuration state. InitSettings binds a state and adds one listener per key, through which
// changes flow into Values. The setters go the other way, storing locally and writing back under
// the same key. Getters read only the local copy, so they work with no state bound.
constexpr const char* kPivotInitialOffsetKey = "InitialPivotPointOffset";
constexpr const char* kPivotMinOffsetKey = "MinPivotPointOffset";
constexpr const char* kPivotTextureKey = "PivotPointTexture";
constexpr const char* kPivotSizeKey = "PivotPointSize";

}  // namespace

// Each field is synchronised on its own, so two getters called in a row may see values from
// different updates. The path is a string and cannot be a std::atomic, hence Guarded.
struct PivotPointSettings::Values {
    BoundState bound{nullptr};
    std::atomic<float> initialOffset{0.0f};
    std::atomic<float> minOffset{0.0f};
    std::atomic<float> size{0.0f};
    Guarded<std::string> texture;
};

PivotPointSettings::PivotPointSettings() : m_values(std::make_shared<Values>()) {}

PivotPointSettings::~PivotPointSettings() = default;

void PivotPointSettings::InitSettings(cfg::ConfigurationState* state) {
    // Bound before the listeners are added, so a callback that comes during registration already
    // finds the state here. Passing null just unbinds and keeps the current values.
    m_values->bound.store(state);
    if (state == nullptr) {
        return;
    }
    ListenWhileBound<Values>(m_values, state, kPivotInitialOffsetKey, [](Values& values, const cfg::Variant& value) {
        values.initialOffset.store(FloatOf(value));
    });
    ListenWhileBound<Values>(m_values, state, kPivotMinOffsetKey, [](Values& values, const cfg::Variant& value) {
        values.minOffset.store(FloatOf(value));
    });
    ListenWhileBound<Values>(m_values, state, kPivotTextureKey, [](Values& values, const cfg::Variant& value) {
        values.texture.Store(StringOf(value));
    });
    ListenWhileBound<Values>(m_values, state, kPivotSizeKey, [](Values& values, const cfg::Variant& value) {
        values.size.store(FloatOf(value));
    });
}

void PivotPointSettings::ClearSettings() {
    // Only the binding is dropped: the last values stay readable, and no listener is removed here.
    m_values->bound.store(nullptr);
}

cfg::ConfigurationState* PivotPointSettings::GetConfigurationState() const {
    return m_values->bound.load();
}

float PivotPointSettings::GetInitialPivotPointOffset() const {
    return m_values->initialOffset.load();
}

float PivotPointSettings::GetMinPivotPointOffset() const {
    return m_values->minOffset.load();
}

float PivotPointSettings::GetPivotPointSize() const {
    return m_values->size.load();
}

std::string PivotPointSettings::GetPivotPointTexture() const {
    return m_values->texture.Load();
}

void PivotPointSettings::SetInitialPivotPointOffset(float offset) {
    StoreAndWriteBack(m_values->bound, m_values->initialOffset, kPivotInitialOffsetKey, offset);
}

void PivotPointSettings::SetMinPivotPointOffset(float offset) {
    StoreAndWriteBack(m_values->bound, m_values->minOffset, kPivotMinOffsetKey, offset);
}

void PivotPointSettings::SetPivotPointSize(float size) {
    StoreAndWriteBack(m_values->bound, m_values->size, kPivotSizeKey, size);
}

void PivotPointSettings::SetPivotPointTexture(const std::string& path) {
    StoreAndWriteBack(m_values->bound, m_values->texture, kPivotTextureKey, path);
}

}  // namespace qv
