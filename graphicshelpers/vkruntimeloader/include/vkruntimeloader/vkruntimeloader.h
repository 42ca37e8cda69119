// The Vulkan loader library, opened at run time, and the process-wide
// function pointers every Vulkan call of the system goes through. Nothing
// links against Vulkan: include this header, never call a Vulkan symbol.
//
// Threads: the global table is filled during static initialisation; the
// instance and device tables by the first render device and context. After
// that the pointers are only read, from any thread (tests may swap one for a
// fake while no other thread uses it).
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <vkruntimeloader/vkfunctionlist.h>

namespace qv::graphics {

// The name the library is opened by.
inline constexpr const char* kVulkanLibraryName = "libvulkan.so.1";

class StaticLoader {
public:
    // Opens the library and loads the global table, for the one static
    // instance. Without the library the back-end stays unavailable, silently.
    StaticLoader();
    ~StaticLoader();
    StaticLoader(const StaticLoader&) = delete;
    StaticLoader& operator=(const StaticLoader&) = delete;

    // Closes the library (the pointers are not cleared).
    static void Free();
    static bool OpenLibrary();
    // The library's export of name; null when it is not open or lacks it.
    static PFN_vkVoidFunction GetProcAddr(const char* name);
    // Whether the library opened and its global table loaded at start.
    static bool IsLoaded();

private:
    bool m_loaded = false;
};

// Each load walks its table in order and resolves only the entries still
// null, so a load after a partial failure resumes where it stopped. False
// (logged "Failed to load vk <name> functions") at the first required entry
// that stays null; false without a message when the library is not open.
bool LoadGlobalFn();
bool LoadInstanceFn(VkInstance instance);
bool LoadDeviceFn(VkDevice device);

#define QV_VK_DECLARE_POINTER(name) extern PFN_##name name;
QV_VK_DECLARE_POINTER(vkGetInstanceProcAddr)
QV_VK_GLOBAL_FUNCTIONS(QV_VK_DECLARE_POINTER)
QV_VK_INSTANCE_FUNCTIONS(QV_VK_DECLARE_POINTER, QV_VK_DECLARE_POINTER, QV_VK_DECLARE_POINTER)
QV_VK_DEVICE_FUNCTIONS(QV_VK_DECLARE_POINTER)
#undef QV_VK_DECLARE_POINTER

}  // namespace qv::graphics
