// Reading files that a client or another file names: only regular files, of a
// bounded size, never blocking on a FIFO or a device. Free functions; none
// throws. Reentrant.
//
// A path from a request or a manifest may name a directory, /dev/zero, a FIFO
// nobody writes or /proc/self/fd/0. Opening with O_NONBLOCK keeps a FIFO from
// blocking the open; the opened descriptor's type and size are checked before
// a byte is read, so what is refused is what is read, whatever the path
// resolved to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <systemcalls/owneddescriptor.h>

namespace qv {

// Bounds on files named from outside, in bytes. A caller passes the one that
// fits what the file is; each is well above what the server's own files need
// and well below what would hold a device thread or the memory for long.

// Room manifests, sessions, device and key-point manifests and their includes.
// The parsed tree takes several times the text; sessions with observed
// geometry are the largest JSON files the server writes (a few MiB).
constexpr uint64_t kMaxJsonFileBytes = 64ull << 20;
// Model files (and the files a model names beside it). A scanned room of a few
// million triangles is under 200 MiB in any format the importer reads; the
// importer holds several times the file while it reads.
constexpr uint64_t kMaxModelFileBytes = 512ull << 20;
// Encoded image files: textures and image-tracking targets. An image at the
// largest side the image tracker accepts (16384 pixels) stays below this in
// any compressed format; decoded it is bounded by the pixels its header
// gives, checked before decoding, not by this.
constexpr uint64_t kMaxImageFileBytes = 256ull << 20;
// Media files a session records (hashed in blocks, never read whole).
constexpr uint64_t kMaxMediaFileBytes = 4ull << 30;

enum class FileStatus {
    kOk,
    kNotFound,       // no such file, or a path component is not a directory
    kNoAccess,       // permission denied
    kNotRegular,     // a directory, FIFO, socket or device
    kTooLarge,       // larger than the caller's bound (before or while reading)
    kReadFailed,     // the open or a read failed otherwise
};

// "is not a regular file" and the like, to follow the path in a message.
const char* DescribeFileStatus(FileStatus status);

// The status an open that failed with error (an errno value) stands for.
FileStatus FileStatusOfError(int error);

// Checks what a descriptor refers to without changing it: a regular file of
// at most maxBytes, its size then in size.
FileStatus StatRegularFile(int fd, uint64_t maxBytes, uint64_t& size);

// Checks a descriptor opened for reading (with O_NONBLOCK, so that a FIFO
// does not block the open): a regular file of at most maxBytes, its size
// then in size, the flag cleared so that a read means what it says. fd is
// closed on failure.
FileStatus CheckOpenedRegularFile(OwnedDescriptor& fd, uint64_t maxBytes, uint64_t& size);

// Checks that path opens as a regular file of at most maxBytes, for a library
// that opens the file itself (the file can change before the library opens it:
// prefer reading the bytes here and handing the library the memory).
FileStatus CheckRegularFile(const std::string& path, uint64_t maxBytes);

// Opens path for reading as a regular file of at most maxBytes (checked on
// the opened descriptor, as the reads below do), for a reader that reads as
// far as it needs; size is the file's size then. fd is closed on failure.
FileStatus OpenRegularFile(const std::string& path, uint64_t maxBytes, OwnedDescriptor& fd, uint64_t& size);

// Reads the whole of a regular file of at most maxBytes into bytes (cleared
// first, and left empty on failure). A file that grows past maxBytes while
// being read is kTooLarge.
FileStatus ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string& bytes);

// Reads a regular file of at most maxBytes in blocks of at most blockBytes,
// handing each to consume; consume returning false stops the read with
// kReadFailed.
FileStatus ReadRegularFileInBlocks(const std::string& path, uint64_t maxBytes, size_t blockBytes,
                                   const std::function<bool(const char* data, size_t size)>& consume);

}  // namespace qv
