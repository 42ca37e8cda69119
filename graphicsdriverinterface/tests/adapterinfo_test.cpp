// AdapterInfo: the id hash, the display name and the vendor class.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <graphicsdriverinterface/adapterinfo.h>

namespace qv::graphics::DriverInterface {
namespace {

// Checks what an AdapterInfo derives from its inputs. A vendor name or a PCI id gives the vendor
// string and class, the vendor decides whether the renderer is shortened, and the two strings
// joined form the display name. The id is the hash of that display name, and equality rests on the
// id alone.
TEST(AdapterInfoTest, HashOfNames) {
    // Plain ASCII bytes have no sign to extend, so this value pins the basic multiply-then-XOR
    // order.
    EXPECT_EQ(AdapterInfo::HashName("abc"), 0xd8dcca186bafadcbull);
    EXPECT_EQ(AdapterInfo::HashName(""), 0xcbf29ce484222325ull);
    // A byte of 0x80 or above is XORed sign-extended: the upper 56 bits flip
    // too, compared with XORing the plain byte value.
    const uint64_t multiplied = 0xcbf29ce484222325ull * 0x100000001b3ull;
    EXPECT_EQ(AdapterInfo::HashName("\x80"), multiplied ^ 0xffffffffffffff80ull);
    // The multiplied value cancels out, leaving 0xffffffffffffff80 ^ 0x80, which is just the upper
    // 56 bits.
    EXPECT_EQ(AdapterInfo::HashName("\x80") ^ (multiplied ^ 0x80ull), 0xffffffffffffff00ull);
}

TEST(AdapterInfoTest, DisplayNameAndVendorClassFromVendorAndRenderer) {
    struct Case {
        const char* vendor;
        const char* renderer;
        // The renderer is cut at its first slash only for the NVIDIA vendor: "GeForce RTX
        // 3070/PCIe/SSE2" is stored as "GeForce RTX 3070", while "Iris/Xe" stays whole.
        const char* storedRenderer;
        AdapterVendor vendorClass;
    };
    // Vendors match as whole, case-sensitive strings: a trailing space or lower case gives Other,
    // and then the renderer is not cut either.
    const Case cases[] = {
        {"NVIDIA Corporation", "GeForce RTX 3070/PCIe/SSE2", "GeForce RTX 3070", AdapterVendor::NVIDIA},
        {"NVIDIA Corporation", "Quadro", "Quadro", AdapterVendor::NVIDIA},
        {"Mesa", "GeForce RTX 3070/PCIe/SSE2", "GeForce RTX 3070/PCIe/SSE2", AdapterVendor::Other},
        {"nvidia corporation", "A/B", "A/B", AdapterVendor::Other},
        {"NVIDIA Corporation ", "A/B", "A/B", AdapterVendor::Other},
        {"ATI", "Radeon", "Radeon", AdapterVendor::ATI},
        {"ATI Technologies Inc.", "Radeon", "Radeon", AdapterVendor::Other},
        {"Intel", "Iris/Xe", "Iris/Xe", AdapterVendor::Intel},
        {"", "", "", AdapterVendor::Other},
    };
    for (const Case& c : cases) {
        AdapterInfo info(std::string(c.vendor), std::string(c.renderer));
        // Built from the stored renderer, so the part cut off has no influence on the id.
        const std::string displayName = std::string(c.vendor) + " - " + c.storedRenderer;
        EXPECT_EQ(info.vendor, c.vendor);
        EXPECT_EQ(info.renderer, c.storedRenderer) << c.vendor << " / " << c.renderer;
        EXPECT_EQ(info.displayName, displayName);
        EXPECT_EQ(info.id, AdapterInfo::HashName(displayName));
        EXPECT_EQ(info.vendorClass, c.vendorClass) << c.vendor;
    }
}

TEST(AdapterInfoTest, VendorFromPciId) {
    struct Case {
        uint32_t pciId;
        const char* vendor;
        AdapterVendor vendorClass;
    };
    const Case cases[] = {
        {0x10DE, "NVIDIA Corporation", AdapterVendor::NVIDIA},
        {0x1002, "ATI", AdapterVendor::ATI},
        {0x8086, "Intel", AdapterVendor::Intel},
        {0x1234, "", AdapterVendor::Other},
    };
    for (const Case& c : cases) {
        AdapterInfo info(c.pciId, std::string("Device/X"));
        EXPECT_EQ(info.vendor, c.vendor);
        EXPECT_EQ(info.vendorClass, c.vendorClass);
        // The same cut applies when the vendor came from a PCI id.
        EXPECT_EQ(info.renderer, c.vendorClass == AdapterVendor::NVIDIA ? "Device" : "Device/X");
    }
    // An unknown id leaves the vendor empty, but the separator is still written.
    EXPECT_EQ(AdapterInfo(0x1234u, std::string("llvmpipe")).displayName, " - llvmpipe");
}

TEST(AdapterInfoTest, EqualityIsThatOfTheIds) {
    AdapterInfo first(std::string("Mesa"), std::string("llvmpipe"));
    AdapterInfo second(std::string("Mesa"), std::string("llvmpipe"));
    // Fields changed after construction do not recompute the id, so the two still compare equal.
    second.vendorClass = AdapterVendor::Intel;
    second.renderer = "something else";
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first == AdapterInfo(std::string("Mesa"), std::string("softpipe")));

    AdapterInfo none;
    EXPECT_TRUE(none.displayName.empty() && none.vendor.empty() && none.renderer.empty());
    // A default object has id 0, which differs from the hash of an empty name.
    EXPECT_EQ(none.id, 0u);
    AdapterInfo copy = first;
    EXPECT_EQ(copy.displayName, first.displayName);
    EXPECT_EQ(copy.vendorClass, first.vendorClass);
}

}  // namespace
}  // namespace qv::graphics::DriverInterface
