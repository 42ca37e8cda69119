// The description of the GPU a render device runs on, and its identifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <graphicsdriverinterface/driverenums.h>

namespace qv::graphics::DriverInterface {

// Built from what the graphics API reports. Two values are equal when their
// ids are, whatever their other fields: the id is what peers compare.
struct AdapterInfo {
    AdapterInfo() = default;
    // From the API's vendor and renderer strings (OpenGL: GL_VENDOR and
    // GL_RENDERER).
    AdapterInfo(std::string vendorName, std::string rendererName);
    // From a PCI vendor id and a device name (Vulkan). An unknown id gives an
    // empty vendor.
    AdapterInfo(uint32_t pciVendorId, std::string deviceName);

    bool operator==(const AdapterInfo& other) const { return id == other.id; }

    // The id of a display name: a 64-bit FNV-1 style hash of its bytes, each
    // byte sign-extended before the XOR (so bytes of 0x80 and above touch the
    // upper bits too).
    static uint64_t HashName(std::string_view name);
    static constexpr uint64_t kHashSeed = 0xcbf29ce484222325ull;
    static constexpr uint64_t kHashPrime = 0x100000001b3ull;

    std::string displayName;  // vendor + " - " + renderer
    std::string vendor;
    std::string renderer;
    uint64_t id = 0;
    AdapterVendor vendorClass = AdapterVendor::Other;

private:
    void Complete();
};

}  // namespace qv::graphics::DriverInterface
