// SharedMemoryPosix and the SharedMemory factories.
#include "sharedmemory_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <utils/osutils.h>

#include "namedshmobject_posix.h"

namespace qv {

namespace {

// Keeps a name a single path component: "a/b" becomes "a_b". Names that differ only in '/' and '_'
// therefore end up with the same backing file.
std::string ReplaceSlashes(const std::string& name) {
    std::string text = name;
    for (char& c : text) {
        if (c == '/') {
            c = '_';
        }
    }
    return text;
}

// Reads errno at the moment of the call, so use it before any other call that may change errno,
// such as a close.
std::string ErrorText() { return GetSystemErrorText(errno); }

}  // namespace

// Only works out the path or object name; nothing is opened until Create or Open. The type is
// tested as FILE or not FILE, so any other value is treated as a shared-memory object.
SharedMemoryPosix::SharedMemoryPosix(const std::string& name, uint64_t size, Type type)
    : SharedMemory(name, size, type) {
    if (m_type == FILE) {
        m_basePath = GetUserConfigDirectory() + ReplaceSlashes(m_name);
    } else {
        m_objectName = detail::MakeShmObjectName("shm", m_name);
    }
}

// Releases the mapping and the descriptor. A backing file stays on disk until Delete removes it.
SharedMemoryPosix::~SharedMemoryPosix() {
    Detach();
    CloseDescriptor();
}

// The page-rounded size is part of the file name, so processes meet in one file only if their
// sizes round alike. With 4096-byte pages, sizes 5000 and 8000 both give "_8192", while 9000 gives
// "_12288".
std::string SharedMemoryPosix::FilePath(uint64_t allocatedSize) const {
    return m_basePath + "_" + std::to_string(allocatedSize);
}

bool SharedMemoryPosix::OpenFile(uint64_t allocatedSize, bool create) {
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    // Without O_EXCL or O_TRUNC, creating over an existing file opens it with its content intact.
    m_fd.Reset(::open(FilePath(allocatedSize).c_str(), flags, 0600));
    return m_fd.IsValid();
}

bool SharedMemoryPosix::CreateBackingFile(uint64_t allocatedSize) {
    if (!OpenFile(allocatedSize, true)) {
        LOG_ERROR("Failed to create file for shared memory at path %s", m_basePath.c_str());
        return false;
    }
    if (!EnsureLength(allocatedSize)) {
        LOG_ERROR("Failed to allocate %llu bytes for shared memory file at path %s (%s)",
                  static_cast<unsigned long long>(allocatedSize), m_basePath.c_str(), ErrorText().c_str());
        CloseDescriptor();
        return false;
    }
    return true;
}

bool SharedMemoryPosix::EnsureLength(uint64_t allocatedSize) {
    struct stat st {};
    if (fstat(m_fd.Get(), &st) != 0) {
        return false;
    }
    // A longer file or object is left as it is, which is what keeps lengths from shrinking under
    // another process's mapping.
    if (static_cast<uint64_t>(st.st_size) >= allocatedSize) {
        return true;
    }
    return !RetryInterrupted("ftruncate", [&] { return ftruncate(m_fd.Get(), static_cast<off_t>(allocatedSize)); })
                .Failed();
}

void SharedMemoryPosix::CloseDescriptor() {
    if (m_type == FILE) {
        m_fd.Close();
    } else {
        detail::CloseNamedShmObject(m_objectName, m_fd, m_openerPid);
    }
}

bool SharedMemoryPosix::Create() {
    if (m_fd) {
        LOG_ERROR("shared memory '%s' already open", m_name.c_str());
        return true;
    }
    uint64_t allocatedSize = RoundUpToPageSize(m_size);
    if (m_type == FILE) {
        if (!CreateBackingFile(allocatedSize)) {
            return false;
        }
    } else {
        // The helper returns an error code instead of setting errno. Whether the object was new is
        // not asked for, because EnsureLength gives the right result in both cases.
        int error = detail::OpenNamedShmObject(m_objectName, true, &m_fd, nullptr);
        m_openerPid = getpid();
        if (error == 0 && !EnsureLength(allocatedSize)) {
            // Saved before CloseDescriptor, which may overwrite errno.
            error = errno;
            CloseDescriptor();
        }
        if (error != 0) {
            LOG_ERROR("Couldn't create shared memory '%s' (%s)", m_name.c_str(), GetSystemErrorText(error).c_str());
            return false;
        }
    }
    // Set only on success; Attach and Detach use it as the length of the mapping.
    m_allocatedSize = allocatedSize;
    return true;
}

bool SharedMemoryPosix::Open() {
    if (m_fd) {
        LOG_ERROR("shared memory '%s' already open", m_name.c_str());
        return true;
    }
    uint64_t allocatedSize = RoundUpToPageSize(m_size);
    int error = 0;
    if (m_type == FILE) {
        if (!OpenFile(allocatedSize, false)) {
            error = errno;
        }
    } else {
        error = detail::OpenNamedShmObject(m_objectName, false, &m_fd, nullptr);
        m_openerPid = getpid();
    }
    // A creator may not have sized the object yet, and a damaged file may be
    // short: never map past the end.
    if (error == 0 && !EnsureLength(allocatedSize)) {
        error = errno;
        CloseDescriptor();
    }
    if (error != 0) {
        LOG_ERROR("Failed to open shared memory '%s' (%s)\n", m_name.c_str(), GetSystemErrorText(error).c_str());
        return false;
    }
    m_allocatedSize = allocatedSize;
    return true;
}

bool SharedMemoryPosix::Exists() {
    if (m_name.empty()) {
        LOG_ERROR("can't test existence of unnamed shared memory");
        return false;
    }
    if (m_type == FILE) {
        // Looks only for the file of the current rounded size; a file left under this name by
        // another size does not count.
        return FileExists(FilePath(RoundUpToPageSize(m_size)));
    }
    return detail::NamedShmObjectExists(m_objectName);
}

void* SharedMemoryPosix::Attach(Access access) {
    if (!m_fd) {
        return nullptr;
    }
    if (access == None) {
        LOG_ERROR("Passing Access==None to SharedMemory::Attach, returning nullptr");
        return nullptr;
    }
    // One object has at most one mapping. Asking for the other access unmaps the old one, so
    // pointers from earlier Attach calls become invalid; asking for the same access returns the
    // existing pointer. Calls are not counted, so a single Detach ends them all.
    if (m_data != nullptr && m_access != access) {
        Detach();
    }
    if (m_data == nullptr) {
        // Through a Read mapping, a store faults instead of changing the shared bytes.
        int protection = access == Read ? PROT_READ : PROT_READ | PROT_WRITE;
        // Populated up front: one fault-in pass instead of a page fault per page,
        // since buffers are mapped for each lock and copied whole.
        void* data = mmap(nullptr, m_allocatedSize, protection, MAP_SHARED | MAP_POPULATE, m_fd.Get(), 0);
        if (data == MAP_FAILED) {
            LOG_ERROR("Couldn't map shared memory of size %llu '%s' (%s)", static_cast<unsigned long long>(m_size),
                      m_name.c_str(), ErrorText().c_str());
            return nullptr;
        }
        m_data = data;
    }
    m_access = access;
    return m_data;
}

bool SharedMemoryPosix::Detach() {
    if (m_data == nullptr) {
        return false;
    }
    // The length must equal the one given to mmap, so m_allocatedSize may not change while mapped.
    munmap(m_data, m_allocatedSize);
    m_data = nullptr;
    m_access = None;
    return true;
}

bool SharedMemoryPosix::Close() {
    // Must come before m_allocatedSize is cleared below, since Detach needs it for the unmapping.
    Detach();
    if (!m_fd) {
        return false;
    }
    CloseDescriptor();
    m_allocatedSize = 0;
    return true;
}

bool SharedMemoryPosix::Delete() {
    Close();
    // Shared-memory objects need nothing beyond Close, and without a base path there is no file
    // name to match.
    if (m_type != FILE || m_basePath.empty()) {
        return true;
    }
    LOG_VERBOSE("Deleting shared memory files with base %s", m_basePath.c_str());
    std::string directory = GetDirectoryName(m_basePath);
    std::string prefix = GetFileName(m_basePath) + "_";
    bool ok = true;
    // Resize can leave files of several sizes behind, so every size under this base is looked for,
    // not just the current one.
    for (const auto& entry : ListDirectory(directory)) {
        if (entry.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        LOG_VERBOSE("Checking %s", entry.c_str());
        const char* rest = entry.c_str() + prefix.size();
        char* end = nullptr;
        errno = 0;
        (void)strtoll(rest, &end, 10);
        // Accepts an entry only if all that follows the prefix is a number. For base "a", "a_4096"
        // matches, but "a_1_4096", which belongs to the name "a_1", stops at the second '_' and is
        // kept.
        if (end == rest || *end != '\0') {
            continue;
        }
        // Joined without a separator, so this relies on the directory text ending in one.
        std::string path = directory + entry;
        if (!RemoveFile(path)) {
            LOG_WARNING("Failed to delete shared memory file %s (%s)", path.c_str(), ErrorText().c_str());
            ok = false;
        }
    }
    return ok;
}

bool SharedMemoryPosix::Resize(uint64_t newSize) {
    if (!m_fd) {
        LOG_ERROR("Couldn't resize shared memory because it doesn't exist");
        return false;
    }
    // Refused because changing m_allocatedSize under a live mapping would make Detach unmap the
    // wrong length.
    if (m_data != nullptr) {
        LOG_ERROR("Couldn't resize shared memory because it was already attached");
        return false;
    }
    uint64_t allocatedSize = RoundUpToPageSize(newSize);
    // Still fits the same pages, as when going from 5000 to 8000 bytes with 4096-byte pages: only
    // the logical size changes.
    if (allocatedSize == m_allocatedSize) {
        m_size = newSize;
        return true;
    }
    if (m_type == FILE) {
        // Another size is another file; the old one stays for Delete.
        CloseDescriptor();
        if (!CreateBackingFile(allocatedSize)) {
            // The old descriptor is already gone, so a failed resize leaves the memory closed,
            // with m_size still at its old value.
            m_allocatedSize = 0;
            return false;
        }
    } else if (!EnsureLength(allocatedSize)) {
        // A PAGEFILE object keeps its name and grows in place.
        LOG_ERROR("Couldn't create shared memory '%s' (%s)", m_name.c_str(), ErrorText().c_str());
        CloseDescriptor();
        m_allocatedSize = 0;
        return false;
    }
    m_size = newSize;
    // When a PAGEFILE memory gets smaller, the object keeps its length and only later mappings
    // cover less of it.
    m_allocatedSize = allocatedSize;
    return true;
}

std::shared_ptr<SharedMemory> CreateSharedMemory(const std::string& name, uint64_t size, int type) {
    return std::shared_ptr<SharedMemory>(NewSharedMemory(name, size, type));
}

// The caller owns the returned object. DEFAULT is resolved to PAGEFILE here, before the
// constructor sees it.
SharedMemory* NewSharedMemory(const std::string& name, uint64_t size, int type) {
    auto memoryType = type == SharedMemory::DEFAULT ? SharedMemory::PAGEFILE : static_cast<SharedMemory::Type>(type);
    return new SharedMemoryPosix(name, size, memoryType);
}

bool IsFileBackedType(int type) { return type == SharedMemory::FILE; }

// Covers the objects behind both shared memories and shared mutexes; backing files of FILE
// memories are not touched.
void RemoveSharedObjectsStartingWith(const std::string& prefix) {
    detail::RemoveNamedShmObjectsStartingWith({"shm", "mutex"}, prefix);
}

}  // namespace qv
