// CoPlanarSettings: the fourteen plane-finding settings of one scene.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <glm/trigonometric.hpp>

#include <dorvalegeometry/plane/coplanarsettings.h>
#include <logging/logger.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/boundsettings.h>

namespace qv {

namespace {

// One setting: its default and the range a value is clamped to. A missing
// value takes the default; with refuseNonPositive a value of 0 or less is
// refused and the current one kept (the searches step by it).
struct NumberSetting {
    // Names the setting in log messages and is also the key under which it is listened to and
    // written in the configuration.
    const char* key;
    float defaultValue;
    float min;
    float max;
    // Selects which field of the configuration value is read and whether SetInt or SetFloat writes
    // it. In memory every setting is a float, whole numbers included.
    bool integer;
    bool refuseNonPositive;
};

// Finite and just below the largest float (about 3.4e38), so it can serve as a clamp bound and be
// printed like any other limit.
constexpr float kNoLimit = 3.0e38f;

// Each enumerator is the index of its row in kCoPlanarSettings and of its slot in Values::values.
// Adding, removing or moving one needs the same change in the table, or getters and setters reach
// another setting's value and limits. kSettingCount must stay last, as it sizes both arrays.
enum Index {
    kMaxPlanarFeatures,
    kDistanceThreshold,
    kNormalThreshold,
    kHalfThicknessThreshold,
    kVerticalThreshold,
    kHorizontalThreshold,
    kMinOuterPlaneArea,
    kMinHoleSize,
    kMinInnerPlaneArea,
    kMinInnerPlaneSize,
    kMinFragmentArea,
    kUpdateIntervalMs,
    kSampleStepSize,
    kSampleRotationStepSize,
    kSettingCount
};

// In registration order. The angles keep away from 0, where the tests would
// demand exact alignment and refuse coplanar faces over rounding.
constexpr NumberSetting kCoPlanarSettings[kSettingCount] = {
    {"CoPlanarMaxPlanarFeatures", 64, 0, 100000, true, false},
    {"CoPlanarDistanceThreshold", 0.1f, 0, 100, false, false},
    {"CoPlanarNormalThreshold", 5, 0.01f, 45, false, false},
    {"CoPlanarHalfThicknessThreshold", 0.02f, 1e-5f, 1, false, false},
    {"CoPlanarVerticalThreshold", 5, 0.01f, 45, false, false},
    {"CoPlanarHorizontalThreshold", 5, 0.01f, 45, false, false},
    {"CoPlanarMinOuterPlaneArea", 0.05f, 0, kNoLimit, false, false},
    {"CoPlanarMinHoleSize", 0.1f, 0, kNoLimit, false, false},
    {"CoPlanarMinInnerPlaneArea", 0.05f, 0, kNoLimit, false, false},
    {"CoPlanarMinInnerPlaneSize", 0.1f, 0, kNoLimit, false, false},
    {"CoPlanarMinFragmentArea", 0.01f, 0, kNoLimit, false, false},
    {"CoPlanarUpdateIntervalMs", 500, 0, 3600000, true, false},
    {"CoPlanarSampleStepSize", 0.05f, 0.001f, 10, false, true},
    {"CoPlanarSampleRotationStepSize", 1, 1, 90, false, true},
};

// Stores raw as setting's value, as the rules above say.
void AdoptCoPlanarValue(const NumberSetting& setting, std::atomic<float>& value, float raw, bool present) {
    // Has to come before the clamp: NaN compares false with both limits, so std::clamp would
    // return it unchanged. An infinity also ends in the default here, not at the nearer limit.
    if (!present || !std::isfinite(raw)) {
        LOG_WARNING("Setting %s is missing or not a number, using %g", setting.key,
                    static_cast<double>(setting.defaultValue));
        value.store(setting.defaultValue);
        return;
    }
    // Tested before clamping, which would otherwise turn a step of 0 into the minimum. With
    // CoPlanarSampleStepSize, 0 leaves the current step alone, while 0.0005 passes this test and
    // is raised to 0.001 below.
    if (setting.refuseNonPositive && raw <= 0.0f) {
        LOG_ERROR("Setting %s refused %g: it must be positive; keeping %g", setting.key, static_cast<double>(raw),
                  static_cast<double>(value.load()));
        return;
    }
    // For example, 60 for CoPlanarNormalThreshold is stored as 45 and logged; 30 is stored
    // silently.
    const float clamped = std::clamp(raw, setting.min, setting.max);
    if (clamped != raw) {
        LOG_WARNING("Setting %s: %g is outside [%g, %g], using %g", setting.key, static_cast<double>(raw),
                    static_cast<double>(setting.min), static_cast<double>(setting.max),
                    static_cast<double>(clamped));
    }
    value.store(clamped);
}

}  // namespace

// State shared between the settings object and its configuration listeners. Each value is atomic
// on its own but no lock covers them together, so a reader running during Reset can see some old
// values and some defaults.
struct CoPlanarSettings::Values {
    BoundState bound{nullptr};
    // A float holds whole numbers exactly up to 16777216, and the largest integer limit in the
    // table is 3600000, so stored integers lose nothing.
    std::atomic<float> values[kSettingCount];

    Values() { Reset(); }
    // Changes only the values in memory; the bound configuration is not written.
    void Reset() {
        for (int i = 0; i < kSettingCount; ++i) {
            values[i].store(kCoPlanarSettings[i].defaultValue);
        }
    }
    float Get(Index index) const { return values[index].load(); }
    void Set(Index index, float value) {
        const NumberSetting& setting = kCoPlanarSettings[index];
        // A setter has a value by definition, hence present is true; only NaN or an infinity can
        // still bring in the default.
        AdoptCoPlanarValue(setting, values[index], value, true);
        WriteBack(bound, [&](cfg::ConfigurationState& state) {
            if (setting.integer) {
                state.SetInt(setting.key, static_cast<int32_t>(value));
            } else {
                state.SetFloat(setting.key, value);
            }
        });
    }
};

CoPlanarSettings::CoPlanarSettings() : m_values(std::make_shared<Values>()) {}

CoPlanarSettings::~CoPlanarSettings() = default;

// The shared instance is built on the first call, which C++ makes safe between threads. It is not
// bound to a configuration here.
const CoPlanarSettings& CoPlanarSettings::Defaults() {
    static const CoPlanarSettings defaults;
    return defaults;
}

void CoPlanarSettings::RegisterSettings(cfg::ConfigurationState* state) {
    // Bound before any listener is added, because the loop below compares against it. Passing null
    // just unbinds and keeps the current values.
    m_values->bound.store(state);
    if (state == nullptr) {
        return;
    }
    for (int i = 0; i < kSettingCount; ++i) {
        // The binding can change while the loop runs, through another register or unregister call.
        // Stopping here keeps the remaining keys from being attached to a state that is no longer
        // the bound one.
        if (m_values->bound.load() != state) {
            return;
        }
        const NumberSetting& setting = kCoPlanarSettings[i];
        // The listener copies i, but may hold setting by reference because the table has static
        // storage and outlives it.
        ListenWhileBound<Values>(m_values, state, setting.key, [i, &setting](Values& values, const cfg::Variant& value) {
            if (setting.integer) {
                // Without an int value the default is adopted, whatever int_value() returns.
                // Rounding of huge integers to float does no harm, since the clamp cuts them to
                // the table's limit.
                AdoptCoPlanarValue(setting, values.values[i], static_cast<float>(value.int_value()),
                                   value.has_int_value());
            } else {
                AdoptCoPlanarValue(setting, values.values[i], value.float_value(), value.has_float_value());
            }
        });
    }
}

void CoPlanarSettings::UnregisterSettings() {
    // Clearing the binding is the whole step: the values keep what they last held.
    m_values->bound.store(nullptr);
}

cfg::ConfigurationState* CoPlanarSettings::GetConfigurationState() const {
    return m_values->bound.load();
}

// The binding stays, so later configuration changes still apply on top of the defaults.
void CoPlanarSettings::ResetSettingsToDefaults() {
    m_values->Reset();
}

int32_t CoPlanarSettings::GetMaxPlanarFeatures() const {
    return static_cast<int32_t>(m_values->Get(kMaxPlanarFeatures));
}
void CoPlanarSettings::SetMaxPlanarFeatures(int32_t value) {
    m_values->Set(kMaxPlanarFeatures, static_cast<float>(value));
}
float CoPlanarSettings::GetDistanceThreshold() const { return m_values->Get(kDistanceThreshold); }
void CoPlanarSettings::SetDistanceThreshold(float value) { m_values->Set(kDistanceThreshold, value); }
float CoPlanarSettings::GetNormalThreshold() const { return m_values->Get(kNormalThreshold); }
void CoPlanarSettings::SetNormalThreshold(float value) { m_values->Set(kNormalThreshold, value); }
float CoPlanarSettings::GetHalfThicknessThreshold() const { return m_values->Get(kHalfThicknessThreshold); }
void CoPlanarSettings::SetHalfThicknessThreshold(float value) { m_values->Set(kHalfThicknessThreshold, value); }
float CoPlanarSettings::GetVerticalThreshold() const { return m_values->Get(kVerticalThreshold); }
void CoPlanarSettings::SetVerticalThreshold(float value) { m_values->Set(kVerticalThreshold, value); }
float CoPlanarSettings::GetHorizontalThreshold() const { return m_values->Get(kHorizontalThreshold); }
void CoPlanarSettings::SetHorizontalThreshold(float value) { m_values->Set(kHorizontalThreshold, value); }
float CoPlanarSettings::GetMinOuterPlaneArea() const { return m_values->Get(kMinOuterPlaneArea); }
void CoPlanarSettings::SetMinOuterPlaneArea(float value) { m_values->Set(kMinOuterPlaneArea, value); }
float CoPlanarSettings::GetMinHoleSize() const { return m_values->Get(kMinHoleSize); }
void CoPlanarSettings::SetMinHoleSize(float value) { m_values->Set(kMinHoleSize, value); }
float CoPlanarSettings::GetMinInnerPlaneArea() const { return m_values->Get(kMinInnerPlaneArea); }
void CoPlanarSettings::SetMinInnerPlaneArea(float value) { m_values->Set(kMinInnerPlaneArea, value); }
float CoPlanarSettings::GetMinInnerPlaneSize() const { return m_values->Get(kMinInnerPlaneSize); }
void CoPlanarSettings::SetMinInnerPlaneSize(float value) { m_values->Set(kMinInnerPlaneSize, value); }
float CoPlanarSettings::GetMinFragmentArea() const { return m_values->Get(kMinFragmentArea); }
void CoPlanarSettings::SetMinFragmentArea(float value) { m_values->Set(kMinFragmentArea, value); }
int32_t CoPlanarSettings::GetUpdateIntervalMs() const { return static_cast<int32_t>(m_values->Get(kUpdateIntervalMs)); }
void CoPlanarSettings::SetUpdateIntervalMs(int32_t value) {
    m_values->Set(kUpdateIntervalMs, static_cast<float>(value));
}
// Greater than 0 in all cases, so a search can advance by it: the default is positive and both
// ways of storing a value refuse 0 or less.
float CoPlanarSettings::GetSampleStepSize() const { return m_values->Get(kSampleStepSize); }
void CoPlanarSettings::SetSampleStepSize(float value) { m_values->Set(kSampleStepSize, value); }
float CoPlanarSettings::GetSampleRotationStepSize() const { return m_values->Get(kSampleRotationStepSize); }
void CoPlanarSettings::SetSampleRotationStepSize(float value) { m_values->Set(kSampleRotationStepSize, value); }

// Converts degrees to a cosine: the default 5 gives about 0.9962, the maximum 45 about 0.7071. A
// wider tolerance therefore means a smaller cosine.
float CoPlanarSettings::GetNormalCosine() const {
    return std::abs(std::cos(glm::radians(GetNormalThreshold())));
}

// Measured from the perpendicular, so it runs the other way: 5 becomes cos(85), about 0.0872, and
// a wider tolerance means a larger cosine.
float CoPlanarSettings::GetVerticalCosine() const {
    return std::abs(std::cos(glm::radians(90.0f - GetVerticalThreshold())));
}

float CoPlanarSettings::GetHorizontalCosine() const {
    return std::abs(std::cos(glm::radians(GetHorizontalThreshold())));
}

int CoPlanarSettings::GetOuterPlaneSampleCount() const {
    // Steps that fit in a quarter turn, rounded down: 1 gives 90, 7 gives 12 (from 12.86), 90
    // gives 1. The clamp repeats the table's range, which keeps the divisor from 0 and the count
    // at 1 or more.
    return static_cast<int>(90.0f / std::clamp(GetSampleRotationStepSize(), 1.0f, 90.0f));
}

}  // namespace qv
