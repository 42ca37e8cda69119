// AdapterInfo: display name, id and vendor class from what the API reports.
#include <graphicsdriverinterface/adapterinfo.h>

#include <utility>

namespace qv::graphics::DriverInterface {

namespace {

constexpr const char* kNvidiaVendor = "NVIDIA Corporation";
constexpr const char* kAtiVendor = "ATI";
constexpr const char* kIntelVendor = "Intel";

std::string VendorOfPciId(uint32_t pciVendorId) {
    switch (pciVendorId) {
        case 0x10DE:
            return kNvidiaVendor;
        case 0x1002:
            return kAtiVendor;
        case 0x8086:
            return kIntelVendor;
        default:
            return {};
    }
}

}  // namespace

AdapterInfo::AdapterInfo(std::string vendorName, std::string rendererName)
    : vendor(std::move(vendorName)), renderer(std::move(rendererName)) {
    Complete();
}

AdapterInfo::AdapterInfo(uint32_t pciVendorId, std::string deviceName)
    : vendor(VendorOfPciId(pciVendorId)), renderer(std::move(deviceName)) {
    Complete();
}

uint64_t AdapterInfo::HashName(std::string_view name) {
    uint64_t hash = kHashSeed;
    for (char byte : name) {
        hash *= kHashPrime;
        // Sign-extended: a byte of 0x80 and above is XORed as a negative value.
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(byte)));
    }
    return hash;
}

void AdapterInfo::Complete() {
    // The NVIDIA driver appends the bus and instruction set ("/PCIe/SSE2").
    if (vendor == kNvidiaVendor) {
        auto slash = renderer.find('/');
        if (slash != std::string::npos) {
            renderer.resize(slash);
        }
    }
    displayName = vendor + " - " + renderer;
    id = HashName(displayName);
    if (vendor == kNvidiaVendor) {
        vendorClass = AdapterVendor::NVIDIA;
    } else if (vendor == kAtiVendor) {
        vendorClass = AdapterVendor::ATI;
    } else if (vendor == kIntelVendor) {
        vendorClass = AdapterVendor::Intel;
    } else {
        vendorClass = AdapterVendor::Other;
    }
}

}  // namespace qv::graphics::DriverInterface
