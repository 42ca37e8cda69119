// PivotPointSettings: the values, their listeners and their write-back.
#include <dorvaleserver/scene/nodes/gizmos/pivotpointsettings.h>

#include <atomic>
#include <mutex>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvaleserver/scene/core/boundsettings.h>

namespace qv {

namespace {

constexpr const char* kPivotInitialOffsetKey = "InitialPivotPointOffset";
constexpr const char* kPivotMinOffsetKey = "MinPivotPointOffset";
constexpr const char* kPivotTextureKey = "PivotPointTexture";
constexpr const char* kPivotSizeKey = "PivotPointSize";

float PivotFloatOf(const cfg::Variant& value) {
    return value.has_float_value() ? value.float_value() : 0.0f;
}

}  // namespace

struct PivotPointSettings::Values {
    BoundState bound{nullptr};
    std::atomic<float> initialOffset{0.0f};
    std::atomic<float> minOffset{0.0f};
    std::atomic<float> size{0.0f};
    mutable std::mutex textureMutex;
    std::string texture;  // guarded by textureMutex
};

PivotPointSettings::PivotPointSettings() : m_values(std::make_shared<Values>()) {}

PivotPointSettings::~PivotPointSettings() = default;

void PivotPointSettings::InitSettings(cfg::ConfigurationState* state) {
    m_values->bound.store(state);
    if (state == nullptr) {
        return;
    }
    ListenWhileBound<Values>(m_values, state, kPivotInitialOffsetKey, [](Values& values, const cfg::Variant& value) {
        values.initialOffset.store(PivotFloatOf(value));
    });
    ListenWhileBound<Values>(m_values, state, kPivotMinOffsetKey, [](Values& values, const cfg::Variant& value) {
        values.minOffset.store(PivotFloatOf(value));
    });
    ListenWhileBound<Values>(m_values, state, kPivotTextureKey, [](Values& values, const cfg::Variant& value) {
        std::lock_guard lock(values.textureMutex);
        values.texture = value.has_string_value() ? value.string_value() : std::string();
    });
    ListenWhileBound<Values>(m_values, state, kPivotSizeKey, [](Values& values, const cfg::Variant& value) {
        values.size.store(PivotFloatOf(value));
    });
}

void PivotPointSettings::ClearSettings() {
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
    std::lock_guard lock(m_values->textureMutex);
    return m_values->texture;
}

void PivotPointSettings::SetInitialPivotPointOffset(float offset) {
    m_values->initialOffset.store(offset);
    WriteBack(m_values->bound, [offset](cfg::ConfigurationState& state) { state.SetFloat(kPivotInitialOffsetKey, offset); });
}

void PivotPointSettings::SetMinPivotPointOffset(float offset) {
    m_values->minOffset.store(offset);
    WriteBack(m_values->bound, [offset](cfg::ConfigurationState& state) { state.SetFloat(kPivotMinOffsetKey, offset); });
}

void PivotPointSettings::SetPivotPointSize(float size) {
    m_values->size.store(size);
    WriteBack(m_values->bound, [size](cfg::ConfigurationState& state) { state.SetFloat(kPivotSizeKey, size); });
}

void PivotPointSettings::SetPivotPointTexture(const std::string& path) {
    {
        std::lock_guard lock(m_values->textureMutex);
        m_values->texture = path;
    }
    WriteBack(m_values->bound, [&path](cfg::ConfigurationState& state) { state.SetString(kPivotTextureKey, path); });
}

}  // namespace qv
