// Named POSIX shared-memory objects with last-closer removal.
#include "namedshmobject_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <systemcalls/interruptedcall.h>

namespace qv::detail {

namespace {

// Enough for any sequence of closers racing an opener; each retry means
// another process removed the name between our open and our lock.
constexpr int kOpenAttempts = 64;

bool SetLock(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return !RetryInterrupted("fcntl", [&] { return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock); }).Failed();
}

// Whether the name still refers to the object open on fd.
bool NameRefersTo(const std::string& objectName, int fd) {
    // Another description of the same file: closing it leaves our lock alone.
    const OwnedDescriptor probe(shm_open(objectName.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!probe) {
        return false;
    }
    struct stat named {};
    struct stat held {};
    return fstat(probe.Get(), &named) == 0 && fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

}  // namespace

std::string MakeShmObjectName(const char* kind, const std::string& name) {
    std::string text = "/qv." + std::to_string(getuid()) + "." + kind + ".";
    for (char c : name) {
        text += c == '/' ? '_' : c;
    }
    return text;
}

void RemoveNamedShmObjectsStartingWith(std::initializer_list<const char*> kinds, const std::string& namePrefix) {
    // An object "/x" is the file x of the system's shared-memory folder.
    std::vector<std::string> starts;
    for (const char* kind : kinds) {
        starts.push_back(MakeShmObjectName(kind, namePrefix).substr(1));
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string file = entry.path().filename().string();
        for (const std::string& start : starts) {
            if (file.compare(0, start.size(), start) == 0) {
                shm_unlink(("/" + file).c_str());
                break;
            }
        }
    }
}

int OpenNamedShmObject(const std::string& objectName, bool create, OwnedDescriptor* fdOut, bool* created) {
    fdOut->Reset();
    if (created != nullptr) {
        *created = false;
    }
    int error = ENOENT;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        bool isNew = false;
        OwnedDescriptor fd;
        if (create) {
            fd.Reset(shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            isNew = fd.IsValid();
            if (!fd && errno != EEXIST) {
                return errno;
            }
        }
        if (!fd) {
            fd.Reset(shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0));
            if (!fd) {
                error = errno;
                if (error == ENOENT && create) {
                    continue;  // removed since our exclusive create failed
                }
                return error;
            }
        }
        if (!SetLock(fd.Get(), F_RDLCK, true)) {
            return errno;
        }
        if (!NameRefersTo(objectName, fd.Get())) {
            // Its last user removed it between our open and our lock; the
            // name is free now or refers to a newer object.
            error = ENOENT;
            continue;
        }
        *fdOut = std::move(fd);
        if (created != nullptr) {
            *created = isNew;
        }
        return 0;
    }
    return error;
}

bool CloseNamedShmObject(const std::string& objectName, OwnedDescriptor& fd, int openerPid) {
    if (!fd) {
        return false;
    }
    bool removed = false;
    // The shared lock goes first, then the exclusive one is tried once. Of
    // several users closing at once, the last to try finds no other lock and
    // removes the name; turning the shared lock into an exclusive one in
    // place could fail for every one of them, each seeing the others' locks.
    if (openerPid == getpid() && SetLock(fd.Get(), F_UNLCK, false) && SetLock(fd.Get(), F_WRLCK, false) &&
        NameRefersTo(objectName, fd.Get())) {
        removed = shm_unlink(objectName.c_str()) == 0;
    }
    fd.Close();
    return removed;
}

bool NamedShmObjectExists(const std::string& objectName) {
    return OwnedDescriptor(shm_open(objectName.c_str(), O_RDONLY | O_CLOEXEC, 0)).IsValid();
}

}  // namespace qv::detail
