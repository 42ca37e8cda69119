// Named POSIX shared-memory objects with last-closer removal.
#include "namedshmobject_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Whether the name still refers to the object open on fd.
bool NameRefersTo(const std::string& objectName, int fd) {
    int probe = shm_open(objectName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    struct stat named {};
    struct stat held {};
    bool same = fstat(probe, &named) == 0 && fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
                named.st_ino == held.st_ino;
    // Another description of the same file: closing it leaves our lock alone.
    ::close(probe);
    return same;
}

}  // namespace

std::string MakeShmObjectName(const char* kind, const std::string& name) {
    std::string text = "/qv." + std::to_string(getuid()) + "." + kind + ".";
    for (char c : name) {
        text += c == '/' ? '_' : c;
    }
    return text;
}

int OpenNamedShmObject(const std::string& objectName, bool create, int* fdOut, bool* created) {
    *fdOut = -1;
    if (created != nullptr) {
        *created = false;
    }
    int error = ENOENT;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        bool isNew = false;
        int fd = -1;
        if (create) {
            fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            isNew = fd >= 0;
            if (fd < 0 && errno != EEXIST) {
                return errno;
            }
        }
        if (fd < 0) {
            fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0) {
                error = errno;
                if (error == ENOENT && create) {
                    continue;  // removed since our exclusive create failed
                }
                return error;
            }
        }
        if (!SetLock(fd, F_RDLCK, true)) {
            error = errno;
            ::close(fd);
            return error;
        }
        if (!NameRefersTo(objectName, fd)) {
            // Its last user removed it between our open and our lock; the
            // name is free now or refers to a newer object.
            ::close(fd);
            error = ENOENT;
            continue;
        }
        *fdOut = fd;
        if (created != nullptr) {
            *created = isNew;
        }
        return 0;
    }
    return error;
}

bool CloseNamedShmObject(const std::string& objectName, int fd, int openerPid) {
    if (fd < 0) {
        return false;
    }
    bool removed = false;
    // The shared lock goes first, then the exclusive one is tried once. Of
    // several users closing at once, the last to try finds no other lock and
    // removes the name; turning the shared lock into an exclusive one in
    // place could fail for every one of them, each seeing the others' locks.
    if (openerPid == getpid() && SetLock(fd, F_UNLCK, false) && SetLock(fd, F_WRLCK, false) &&
        NameRefersTo(objectName, fd)) {
        removed = shm_unlink(objectName.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

bool NamedShmObjectExists(const std::string& objectName) {
    int fd = shm_open(objectName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace qv::detail
