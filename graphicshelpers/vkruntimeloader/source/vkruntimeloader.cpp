// The Vulkan loader library and the three function tables.
#include <vkruntimeloader/vkruntimeloader.h>

#include <dlfcn.h>

#include <iterator>

#include <logging/logger.h>

namespace qv::graphics {

// Null is also the mark LoadTable uses for an entry still to be resolved.
#define QV_VK_DEFINE_POINTER(name) PFN_##name name = nullptr;
QV_VK_DEFINE_POINTER(vkGetInstanceProcAddr)
QV_VK_GLOBAL_FUNCTIONS(QV_VK_DEFINE_POINTER)
QV_VK_INSTANCE_FUNCTIONS(QV_VK_DEFINE_POINTER, QV_VK_DEFINE_POINTER, QV_VK_DEFINE_POINTER)
QV_VK_DEVICE_FUNCTIONS(QV_VK_DEFINE_POINTER)
#undef QV_VK_DEFINE_POINTER

namespace {

// The one library handle, null before opening and after Free; each lookup and each table load
// tests it first.
void* g_library = nullptr;

enum class Source { Export, GlobalProcAddr, InstanceProcAddr };

// One row of a load table. The slot is the address of the global pointer itself, so resolving a
// row changes what callers of that name reach.
struct Entry {
    const char* name;
    PFN_vkVoidFunction* slot;
    Source source;
    bool required;
};

template <typename Pfn>
PFN_vkVoidFunction* Slot(Pfn* pointer) {
    // Gives slots of different function types one common type, so that a single loop can fill
    // them.
    return reinterpret_cast<PFN_vkVoidFunction*>(pointer);
}

// Resolves the entries still null; see LoadGlobalFn.
bool LoadTable(const Entry* entries, size_t count, VkInstance instance) {
    if (g_library == nullptr) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const Entry& entry = entries[i];
        if (*entry.slot != nullptr) {
            continue;
        }
        // The two ProcAddr cases need vkGetInstanceProcAddr; while it is null they leave the slot
        // null, which fails the load for a required entry only.
        switch (entry.source) {
            case Source::Export:
                *entry.slot = StaticLoader::GetProcAddr(entry.name);
                break;
            case Source::GlobalProcAddr:
                *entry.slot = vkGetInstanceProcAddr != nullptr ? vkGetInstanceProcAddr(nullptr, entry.name) : nullptr;
                break;
            case Source::InstanceProcAddr:
                *entry.slot = vkGetInstanceProcAddr != nullptr ? vkGetInstanceProcAddr(instance, entry.name) : nullptr;
                break;
        }
        // An optional entry may stay null, so its callers test the pointer before use. Slots
        // filled before a required failure keep their values.
        if (entry.required && *entry.slot == nullptr) {
            LOG_ERROR("Failed to load vk %s functions", entry.name);
            return false;
        }
    }
    return true;
}

// Its constructor fills the global table before main, and its destructor closes the library at
// exit.
StaticLoader g_staticLoader;

}  // namespace

StaticLoader::StaticLoader() {
    if (!OpenLibrary()) {
        return;
    }
    if (LoadGlobalFn()) {
        m_loaded = true;
    } else {
        LOG_WARNING("Failed to load vk global functions");
    }
}

StaticLoader::~StaticLoader() {
    Free();
}

void StaticLoader::Free() {
    if (g_library != nullptr) {
        dlclose(g_library);
        // Clearing the handle makes a second Free harmless and lets OpenLibrary open the library
        // again.
        g_library = nullptr;
    }
}

bool StaticLoader::OpenLibrary() {
    if (g_library == nullptr) {
        // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL
        // keeps the library's symbols out of other libraries' lookups.
        g_library = dlopen(kVulkanLibraryName, RTLD_NOW | RTLD_LOCAL);
    }
    return g_library != nullptr;
}

PFN_vkVoidFunction StaticLoader::GetProcAddr(const char* name) {
    if (g_library == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<PFN_vkVoidFunction>(dlsym(g_library, name));
}

bool StaticLoader::IsLoaded() {
    return g_staticLoader.m_loaded;
}

bool LoadGlobalFn() {
#define QV_VK_GLOBAL_ENTRY(name) {#name, Slot(&name), Source::GlobalProcAddr, true},
    // vkGetInstanceProcAddr has to be the first row, because the rows after it are resolved
    // through it.
    static const Entry kEntries[] = {
        {"vkGetInstanceProcAddr", Slot(&vkGetInstanceProcAddr), Source::Export, true},
        QV_VK_GLOBAL_FUNCTIONS(QV_VK_GLOBAL_ENTRY)};
#undef QV_VK_GLOBAL_ENTRY
    return LoadTable(kEntries, std::size(kEntries), nullptr);
}

bool LoadInstanceFn(VkInstance instance) {
#define QV_VK_EXPORT_ENTRY(name) {#name, Slot(&name), Source::Export, true},
#define QV_VK_OPTIONAL_ENTRY(name) {#name, Slot(&name), Source::InstanceProcAddr, false},
#define QV_VK_REQUIRED_ENTRY(name) {#name, Slot(&name), Source::InstanceProcAddr, true},
    // The three macros turn the list's E, O and R marks into a source and a required flag.
    static const Entry kEntries[] = {
        QV_VK_INSTANCE_FUNCTIONS(QV_VK_EXPORT_ENTRY, QV_VK_OPTIONAL_ENTRY, QV_VK_REQUIRED_ENTRY)};
#undef QV_VK_EXPORT_ENTRY
#undef QV_VK_OPTIONAL_ENTRY
#undef QV_VK_REQUIRED_ENTRY
    return LoadTable(kEntries, std::size(kEntries), instance);
}

// The device is unused: the rows are library exports, which dispatch on the handle passed to each
// call, so one table serves several devices.
bool LoadDeviceFn(VkDevice) {
#define QV_VK_DEVICE_ENTRY(name) {#name, Slot(&name), Source::Export, true},
    static const Entry kEntries[] = {QV_VK_DEVICE_FUNCTIONS(QV_VK_DEVICE_ENTRY)};
#undef QV_VK_DEVICE_ENTRY
    return LoadTable(kEntries, std::size(kEntries), nullptr);
}

}  // namespace qv::graphics
