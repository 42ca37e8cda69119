// Opening, checking and reading regular files of a bounded size.
#include <utils/regularfile.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include <systemcalls/interruptedcall.h>
#include <systemcalls/owneddescriptor.h>

namespace qv {
namespace {

// Blocks ReadRegularFile reads at once when the size is not known up front
// (files of /proc report 0).
constexpr size_t kReadBlockBytes = 1 << 16;

}  // namespace

FileStatus FileStatusOfError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return FileStatus::kNotFound;
        case EACCES:
        case EPERM:
            return FileStatus::kNoAccess;
        case EISDIR:
        case ENXIO:  // a socket, or a FIFO opened for writing
            return FileStatus::kNotRegular;
        default:
            return FileStatus::kReadFailed;
    }
}

FileStatus StatRegularFile(int fd, uint64_t maxBytes, uint64_t& size) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return FileStatusOfError(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return FileStatus::kNotRegular;
    }
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > maxBytes) {
        return FileStatus::kTooLarge;
    }
    size = static_cast<uint64_t>(info.st_size);
    return FileStatus::kOk;
}

FileStatus CheckOpenedRegularFile(OwnedDescriptor& fd, uint64_t maxBytes, uint64_t& size) {
    uint64_t found = 0;
    const FileStatus status = StatRegularFile(fd.Get(), maxBytes, found);
    if (status != FileStatus::kOk) {
        fd.Reset();
        return status;
    }
    // Reads of a regular file never wait; the flag only kept the open from
    // blocking.
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    size = found;
    return FileStatus::kOk;
}

namespace {

// Opens path without blocking and checks what was opened. size is the size
// fstat reports.
FileStatus Open(const std::string& path, uint64_t maxBytes, OwnedDescriptor& outFd, uint64_t& size) {
    outFd.Reset();
    size = 0;
    if (path.empty()) {
        return FileStatus::kNotFound;
    }
    const auto opened = RetryInterrupted(
        "open", [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
    if (opened.Failed()) {
        return FileStatusOfError(opened.Error());
    }
    OwnedDescriptor fd(opened.Get());
    const FileStatus status = CheckOpenedRegularFile(fd, maxBytes, size);
    if (status == FileStatus::kOk) {
        outFd = std::move(fd);
    }
    return status;
}

// read(), made again when interrupted; -1 on failure.
ssize_t ReadSome(int fd, char* data, size_t size) {
    return RetryInterrupted("read", [&] { return ::read(fd, data, size); }).Get();
}

}  // namespace

const char* DescribeFileStatus(FileStatus status) {
    switch (status) {
        case FileStatus::kOk:
            return "is readable";
        case FileStatus::kNotFound:
            return "does not exist";
        case FileStatus::kNoAccess:
            return "may not be read";
        case FileStatus::kNotRegular:
            return "is not a regular file";
        case FileStatus::kTooLarge:
            return "is too large";
        case FileStatus::kReadFailed:
            return "could not be read";
    }
    return "could not be read";
}

FileStatus OpenRegularFile(const std::string& path, uint64_t maxBytes, OwnedDescriptor& fd, uint64_t& size) {
    return Open(path, maxBytes, fd, size);
}

FileStatus CheckRegularFile(const std::string& path, uint64_t maxBytes) {
    OwnedDescriptor fd;
    uint64_t size = 0;
    const FileStatus status = Open(path, maxBytes, fd, size);
    return status;
}

FileStatus ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string& bytes) {
    bytes.clear();
    OwnedDescriptor fd;
    uint64_t size = 0;
    FileStatus status = Open(path, maxBytes, fd, size);
    if (status != FileStatus::kOk) {
        return status;
    }
    // One byte beyond the bound shows a file that grew past it while read.
    const uint64_t limit = maxBytes < UINT64_MAX ? maxBytes + 1 : maxBytes;
    try {
        // A size of 0 may be a file of /proc that has content all the same.
        bytes.resize(static_cast<size_t>(std::min<uint64_t>(size == 0 ? kReadBlockBytes : size + 1, limit)));
        size_t used = 0;
        for (;;) {
            if (used == bytes.size()) {
                if (used >= limit) {
                    bytes.clear();
                    return FileStatus::kTooLarge;
                }
                const uint64_t grown = used + std::max<size_t>(used, kReadBlockBytes);
                bytes.resize(static_cast<size_t>(std::min<uint64_t>(grown, limit)));
            }
            const ssize_t count = ReadSome(fd.Get(), bytes.data() + used, bytes.size() - used);
            if (count < 0) {
                bytes.clear();
                return FileStatus::kReadFailed;
            }
            if (count == 0) {
                break;
            }
            used += static_cast<size_t>(count);
        }
        if (used > maxBytes) {
            bytes.clear();
            return FileStatus::kTooLarge;
        }
        bytes.resize(used);
    } catch (const std::bad_alloc&) {
        bytes.clear();
        bytes.shrink_to_fit();
        return FileStatus::kTooLarge;
    }
    return FileStatus::kOk;
}

FileStatus ReadRegularFileInBlocks(const std::string& path, uint64_t maxBytes, size_t blockBytes,
                                   const std::function<bool(const char* data, size_t size)>& consume) {
    OwnedDescriptor fd;
    uint64_t size = 0;
    const FileStatus status = Open(path, maxBytes, fd, size);
    if (status != FileStatus::kOk) {
        return status;
    }
    // Sized for the file as it is now (one byte more, so the end shows at
    // once), not filled: a small file costs no block of blockBytes.
    const size_t blockSize = static_cast<size_t>(std::clamp<uint64_t>(size + 1, 1, std::max<size_t>(blockBytes, 1)));
    const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(blockSize);
    uint64_t total = 0;
    for (;;) {
        const ssize_t count = ReadSome(fd.Get(), block.get(), blockSize);
        if (count < 0) {
            return FileStatus::kReadFailed;
        }
        if (count == 0) {
            return FileStatus::kOk;
        }
        total += static_cast<uint64_t>(count);
        if (total > maxBytes) {
            return FileStatus::kTooLarge;
        }
        if (!consume(block.get(), static_cast<size_t>(count))) {
            return FileStatus::kReadFailed;
        }
    }
}

}  // namespace qv
