// What the server sends a model-import helper: the folders it may read
// (once) and the requests for one model each, each written by the server in
// one piece and read by the helper from its socket.
#include <dorvalemodelimport/modelimportstream.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <systemcalls/interruptedcall.h>

#include "modelstreamlayout.h"

namespace qv::modelstream {

using layout::kFolders;
using layout::kRequest;

// Writes the mark, version, path length, path bytes and then three 64-bit numbers, the order in
// which ReadRequest takes them apart. The integers are copied in the machine's own byte order, so
// both ends must share it.
std::string EncodeRequest(const Request& request) {
    std::string bytes(kRequest, 4);
    const uint32_t version = kVersion;
    // A path past the limit is cut to one byte more than the limit, not to the limit itself:
    // ReadRequest then refuses the length instead of accepting a different, shorter path.
    const uint32_t length = static_cast<uint32_t>(std::min(request.path.size(), kMaxRequestPathBytes + 1));
    const uint64_t numbers[3] = {request.maxElements, request.images.maxImagePixels, request.images.maxTotalBytes};
    bytes.append(reinterpret_cast<const char*>(&version), 4);
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    bytes.append(request.path, 0, length);
    bytes.append(reinterpret_cast<const char*>(numbers), sizeof(numbers));
    return bytes;
}

std::string EncodeFolders(const std::vector<std::string>& folders) {
    std::string bytes(kFolders, 4);
    // The count is capped one above kMaxFolders for the same reason as a path's length: too long a
    // list is refused by ReadFolders, not quietly shortened. An empty list is encoded with count
    // 0, which ReadFolders refuses too.
    const uint32_t header[2] = {kVersion, static_cast<uint32_t>(std::min(folders.size(), kMaxFolders + 1))};
    bytes.append(reinterpret_cast<const char*>(header), sizeof(header));
    for (size_t i = 0; i < header[1]; ++i) {
        const uint32_t length = static_cast<uint32_t>(std::min(folders[i].size(), kMaxRequestPathBytes + 1));
        bytes.append(reinterpret_cast<const char*>(&length), 4);
        bytes.append(folders[i], 0, length);
    }
    return bytes;
}

namespace {

// Reads size bytes whole; false at the end of the input (end set when it
// came before the first byte) or on a failed read.
bool ReadExactly(int fd, void* out, size_t size, bool& end) {
    char* bytes = static_cast<char*>(out);
    size_t got = 0;
    while (got < size) {
        // A socket may deliver a message in pieces, so each read asks for the rest: with 16 bytes
        // wanted and 10 received, the next call asks for 6 at offset 10.
        const auto count = RetryInterrupted("read", [&] { return read(fd, bytes + got, size - got); });
        if (count.Failed() || count.Get() == 0) {
            end = !count.Failed() && got == 0;
            return false;
        }
        got += static_cast<size_t>(count.Get());
    }
    return true;
}

}  // namespace

// Returns true with a whole request. On false, end with an empty error means the input closed
// between requests; otherwise error says what was wrong, and request may be partly filled.
bool ReadRequest(int fd, Request& request, bool& end, std::string& error) {
    end = false;
    request = Request();
    char mark[4];
    uint32_t header[2] = {};
    bool endAtMark = false;
    bool ignored = false;
    if (!ReadExactly(fd, mark, 4, endAtMark)) {
        // Only a close before the first byte of the mark is an orderly end. The later reads pass
        // ignored, because a close after the mark always cuts a request short.
        end = endAtMark;
        error = end ? "" : "the request ends early";
        return false;
    }
    if (std::memcmp(mark, kRequest, 4) != 0 || !ReadExactly(fd, header, sizeof(header), ignored)) {
        error = "a request without its mark or header";
        return false;
    }
    // The length is checked before the path is allocated, since a 32-bit field could otherwise ask
    // for almost 4 GiB.
    if (header[0] != kVersion || header[1] > kMaxRequestPathBytes) {
        error = "a request of version " + std::to_string(header[0]) + " with a path of " + std::to_string(header[1]) +
                " bytes";
        return false;
    }
    request.path.assign(header[1], '\0');
    uint64_t numbers[3] = {};
    if (!ReadExactly(fd, request.path.data(), request.path.size(), ignored) ||
        !ReadExactly(fd, numbers, sizeof(numbers), ignored)) {
        error = "the request ends early";
        return false;
    }
    request.maxElements = numbers[0];
    request.images.maxImagePixels = numbers[1];
    request.images.maxTotalBytes = numbers[2];
    return true;
}

// Reports its end and errors the way ReadRequest does. The list is filled as it is read, so after
// a failure it can hold some of the folders and must not be used.
bool ReadFolders(int fd, std::vector<std::string>& folders, bool& end, std::string& error) {
    end = false;
    folders.clear();
    char mark[4];
    uint32_t header[2] = {};
    bool endAtMark = false;
    bool ignored = false;
    if (!ReadExactly(fd, mark, 4, endAtMark)) {
        end = endAtMark;
        error = end ? "" : "the folders end early";
        return false;
    }
    if (std::memcmp(mark, kFolders, 4) != 0 || !ReadExactly(fd, header, sizeof(header), ignored)) {
        error = "folders without their mark or header";
        return false;
    }
    if (header[0] != kVersion || header[1] == 0 || header[1] > kMaxFolders) {
        error = "folders of version " + std::to_string(header[0]) + ", " + std::to_string(header[1]) + " of them";
        return false;
    }
    for (uint32_t i = 0; i < header[1]; ++i) {
        uint32_t length = 0;
        if (!ReadExactly(fd, &length, sizeof(length), ignored)) {
            error = "the folders end early";
            return false;
        }
        if (length == 0 || length > kMaxRequestPathBytes) {
            error = "a folder of " + std::to_string(length) + " bytes";
            return false;
        }
        std::string& folder = folders.emplace_back(length, '\0');
        if (!ReadExactly(fd, folder.data(), folder.size(), ignored)) {
            error = "the folders end early";
            return false;
        }
        // The length was checked to be non-zero, so folder[0] is a byte from the stream. A zero
        // byte inside is refused because system calls would take the path as ending there.
        if (folder[0] != '/' || folder.find('\0') != std::string::npos) {
            error = "a folder that is not an absolute path";
            return false;
        }
    }
    return true;
}

}  // namespace qv::modelstream
