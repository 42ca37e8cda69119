// Device kinds and their names.
#include <gtest/gtest.h>

#include <virtualdevicedatatypes/sparsedeviceinfo.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

namespace qv {
namespace {

TEST(SparseDeviceType, EveryKindRoundTripsByName) {
    // The position in this list is the numeric value of the kind, so the order must follow the
    // enumeration. A new kind needs its name at the matching index and a higher loop bound below.
    const char* const names[] = {
        "Generic", "Shim", "DorvaleServer", "Audio",
        "EyeTracking", "Gestures", "GraphicsView", "HandTracking",
        "Headpose", "Meshing", "Peripheral", "Planes",
        "Playback", "Raycast", "Recorder", "Input",
        "LifecycleManager", "Identity", "ImageTracking", "PersistentCoordFrame",
        "DorvalePeripheral",
    };
    for (int32_t value = 0; value <= 20; ++value) {
        auto type = static_cast<SparseDeviceType>(value);
        EXPECT_STREQ(SparseDeviceTypeToString(type), names[value]);
        // Checks the opposite direction as well, so a name changed in one conversion but not in
        // the other is caught.
        EXPECT_EQ(SparseDeviceTypeFromString(names[value]), type);
    }
}

TEST(SparseDeviceType, UnknownNamesAndValuesAreGeneric) {
    struct Case {
        const char* name;
        SparseDeviceType type;
    };
    // A difference in case, an inner space or a trailing space is enough to miss. A miss gives
    // Generic, so the result alone does not tell an unknown name from the real one.
    const Case names[] = {
        {"Headpose", SparseDeviceType::Headpose},
        {"headpose", SparseDeviceType::Generic},
        {"Head pose", SparseDeviceType::Generic},
        {"Headpose ", SparseDeviceType::Generic},
        {"", SparseDeviceType::Generic},
        {"DorvalePeripheral", SparseDeviceType::DorvalePeripheral},
    };
    for (const Case& c : names) {
        EXPECT_EQ(SparseDeviceTypeFromString(c.name), c.type) << c.name;
    }
    // The value 21 is the first past the last kind, and -1 lies just below the first.
    const int32_t values[] = {0, 21, -1, 1000};
    for (int32_t value : values) {
        EXPECT_STREQ(SparseDeviceTypeToString(static_cast<SparseDeviceType>(value)), "Generic") << value;
    }
    EXPECT_STREQ(SparseDeviceTypeToString(SparseDeviceType::PersistentCoordFrame), "PersistentCoordFrame");
}

TEST(SparseDeviceInfo, EqualityByNameAndApplicationIds) {
    SparseDeviceInfo base;
    EXPECT_EQ(base.name, "unknown device");
    EXPECT_EQ(base.type, SparseDeviceType::Generic);
    EXPECT_TRUE(base.label.empty());
    SparseDeviceInfo other = base;
    // Type and label take no part in equality, so changing both leaves the two equal.
    other.type = SparseDeviceType::Meshing;
    other.label = "Meshing";
    EXPECT_EQ(base, other);
    other.applicationId = 3;
    EXPECT_NE(base, other);
    // Starting again from base leaves one differing field for each check. Without the reset, the
    // earlier difference would make the later checks pass by itself.
    other = base;
    other.shimApplicationId = 3;
    EXPECT_NE(base, other);
    other = base;
    other.name = "Other";
    EXPECT_NE(base, other);
}

}  // namespace
}  // namespace qv
