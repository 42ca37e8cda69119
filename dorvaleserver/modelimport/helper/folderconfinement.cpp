// The model-import helper's folder confinement: a Landlock ruleset of every
// right the kernel knows, with reading allowed below the given folders.
#include "folderconfinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qv::modelimporthelper {

namespace {

// The rights of each Landlock ABI version; the system's header may be older
// than the kernel.
constexpr uint64_t kFsRightsOfVersion1 = (uint64_t{1} << 13) - 1;  // execute ... make symlinks
constexpr uint64_t kFsRefer = uint64_t{1} << 13;                    // version 2
constexpr uint64_t kFsTruncate = uint64_t{1} << 14;                 // version 3
constexpr uint64_t kFsIoctlDevice = uint64_t{1} << 15;              // version 5
constexpr uint64_t kNetBindTcp = uint64_t{1} << 0;                  // version 4
constexpr uint64_t kNetConnectTcp = uint64_t{1} << 1;               // version 4
constexpr uint64_t kScopeAbstractUnixSocket = uint64_t{1} << 0;     // version 6
constexpr uint64_t kScopeSignal = uint64_t{1} << 1;                 // version 6

constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// The ruleset's attributes as version 6 lays them out; older kernels are
// given the part they know.
struct RulesetAttributes {
    uint64_t handledAccessFs = 0;
    uint64_t handledAccessNet = 0;
    uint64_t scoped = 0;
};

constexpr bool kSanitizerBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Allows reading below the folder parent (a descriptor of it).
bool AllowReadingBelow(int ruleset, int parent, const char* what, std::string& error) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = kRead;
    rule.parent_fd = parent;
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        error = std::string("reading below ") + what + " could not be allowed: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool ConfineReading(const std::vector<OwnedDescriptor>& folders, std::string& error) {
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version <= 0) {
        return true;
    }
    RulesetAttributes attributes;
    attributes.handledAccessFs = kFsRightsOfVersion1 | (version >= 2 ? kFsRefer : 0) |
                                 (version >= 3 ? kFsTruncate : 0) | (version >= 5 ? kFsIoctlDevice : 0);
    attributes.handledAccessNet = version >= 4 ? kNetBindTcp | kNetConnectTcp : 0;
    attributes.scoped = version >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0;
    const size_t size =
        version >= 6 ? sizeof(RulesetAttributes) : version >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
    const Descriptor ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
    if (ruleset.Get() < 0) {
        error = std::string("the kernel refused a Landlock ruleset: ") + std::strerror(errno);
        return false;
    }
    for (const OwnedDescriptor& folder : folders) {
        if (!AllowReadingBelow(ruleset.Get(), folder.Get(), "a folder the server sent", error)) {
            return false;
        }
    }
    if (kSanitizerBuild) {
        const Descriptor self(open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (self.Get() >= 0 && !AllowReadingBelow(ruleset.Get(), self.Get(), "/proc/self", error)) {
            return false;
        }
    }
    if (syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0) {
        error = std::string("the kernel refused the Landlock confinement: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qv::modelimporthelper
