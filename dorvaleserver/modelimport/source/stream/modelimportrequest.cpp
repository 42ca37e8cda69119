// What the server sends a model-import helper: the folders it may read
// (once) and the requests for one model each, each written by the server in
// one piece with the descriptors it opened and read by the helper from its
// socket; and the helper's asks for files outside its folders with the
// server's answers.
#include <dorvalemodelimport/modelimportstream.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <systemcalls/interruptedcall.h>

#include "modelstreamlayout.h"

namespace qv::modelstream {

using layout::kFolders;
using layout::kRequest;

// The layout is mark, version, path length, path bytes, then three 64-bit numbers, all in the
// machine's own byte order. ReadRequest takes them back in this order, so a change here needs the
// same change there.
std::string EncodeRequest(const Request& request) {
    std::string bytes(kRequest, 4);
    const uint32_t version = kVersion;
    // A path over the limit is cut one byte past it, not at it: the length then fails
    // ReadRequest's check, where a path cut to the limit would pass as a different, shorter one.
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
    // More folders than allowed become a count of kMaxFolders + 1, which ReadFolders refuses. The
    // count never exceeds folders.size(), so the loop below stays inside the vector.
    const uint32_t header[2] = {kVersion, static_cast<uint32_t>(std::min(folders.size(), kMaxFolders + 1))};
    bytes.append(reinterpret_cast<const char*>(header), sizeof(header));
    for (size_t i = 0; i < header[1]; ++i) {
        const uint32_t length = static_cast<uint32_t>(std::min(folders[i].size(), kMaxRequestPathBytes + 1));
        bytes.append(reinterpret_cast<const char*>(&length), 4);
        bytes.append(folders[i], 0, length);
    }
    return bytes;
}

// An ask carries no version, just the mark, the length and the path. The cut one byte past the
// limit keeps an overlong path recognisable by its length.
std::string EncodeAsk(const std::string& path) {
    std::string bytes(reinterpret_cast<const char*>(&kAskMark), sizeof(kAskMark));
    const uint32_t length = static_cast<uint32_t>(std::min(path.size(), kMaxRequestPathBytes + 1));
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    bytes.append(path, 0, length);
    return bytes;
}

bool SendWithDescriptors(int fd, const std::string& bytes, const std::vector<int>& descriptors) {
    // With empty bytes the loop would not run, and the descriptors would be dropped while the call
    // returned true. The descriptor count is bounded by the room in the control buffer.
    if (descriptors.size() > kMaxDescriptors || bytes.empty()) {
        return false;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    size_t sent = 0;
    while (sent < bytes.size()) {
        iovec part{const_cast<char*>(bytes.data()) + sent, bytes.size() - sent};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // A stream socket may take only part of the bytes. The descriptors go with the first
        // successful send alone; attached to later ones too, they would reach the peer as
        // duplicates.
        if (sent == 0 && !descriptors.empty()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            // cmsg_len leaves out the trailing padding that msg_controllen includes: for one
            // descriptor on 64-bit Linux they are 20 and 24.
            header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
            std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
        }
        // No SIGPIPE for a peer that has ended: the send fails instead.
        const auto count = RetryInterrupted("sendmsg", [&] { return sendmsg(fd, &message, MSG_NOSIGNAL); });
        if (count.Failed()) {
            // Earlier passes may have sent a part already, so after false the peer can be left
            // with a message cut short.
            return false;
        }
        sent += static_cast<size_t>(count.Get());
    }
    return true;
}

namespace {

// Reads size bytes whole, the descriptors that come with them into
// received (closed when it is null or full); false at the end of the input
// (end set when it came before the first byte) or on a failed read.
bool ReadExactly(int fd, void* out, size_t size, bool& end, std::vector<OwnedDescriptor>* received = nullptr) {
    char* bytes = static_cast<char*>(out);
    size_t got = 0;
    while (got < size) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
        iovec part{bytes + got, size - got};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // The flag marks received descriptors close-on-exec as they are installed, leaving no
        // moment in which another thread's fork and exec could inherit them.
        const auto count = RetryInterrupted("recvmsg", [&] { return recvmsg(fd, &message, MSG_CMSG_CLOEXEC); });
        // A failed call leaves msg_controllen at the buffer's size and control unfilled, so the
        // headers may be walked only after a successful one.
        if (!count.Failed() && message.msg_controllen > 0) {
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
                    continue;
                }
                // The payload's length gives the count: on 64-bit Linux a cmsg_len of 24 less the
                // header's 16 is 8 bytes, so two descriptors.
                const size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < n; ++i) {
                    int descriptor = -1;
                    std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                    // Owned before anything else is decided, so a descriptor that is not moved
                    // into received is closed as this pass ends.
                    OwnedDescriptor owned(descriptor);
                    if (received != nullptr && received->size() < kMaxDescriptors) {
                        received->push_back(std::move(owned));
                    }
                }
            }
        }
        if (count.Failed() || count.Get() == 0) {
            // For a 4-byte mark, input that stops after 0 bytes sets end, while input that stops
            // after 2 bytes, or a read error, leaves it false: that message was broken off.
            end = !count.Failed() && got == 0;
            return false;
        }
        got += static_cast<size_t>(count.Get());
    }
    return true;
}

}  // namespace

// True has two meanings, told apart by granted: it holds the one descriptor, or it is empty
// because the server refused. False is a broken answer, and granted is empty then too.
bool ReadAnswer(int fd, OwnedDescriptor& granted) {
    granted.Reset();
    char mark[4];
    std::vector<OwnedDescriptor> received;
    bool end = false;
    if (!ReadExactly(fd, mark, 4, end, &received)) {
        return false;
    }
    if (std::memcmp(mark, kNotGranted, 4) == 0) {
        return received.empty();
    }
    if (std::memcmp(mark, kGranted, 4) != 0 || received.size() != 1) {
        return false;
    }
    granted = std::move(received.front());
    return true;
}

// False with end set and error empty means the peer closed between two requests. False with end
// clear leaves the reason in error, and request may be partly filled.
bool ReadRequest(int fd, Request& request, bool& end, std::string& error, OwnedDescriptor* file) {
    end = false;
    request = Request();
    char mark[4];
    uint32_t header[2] = {};
    bool endAtMark = false;
    bool ignored = false;
    std::vector<OwnedDescriptor> received;
    if (file != nullptr) {
        file->Reset();
    }
    if (!ReadExactly(fd, mark, 4, endAtMark, &received)) {
        end = endAtMark;
        error = end ? "" : "the request ends early";
        return false;
    }
    // SendWithDescriptors attaches descriptors to the first byte, so only the read of the mark
    // collects them. The reads from here on pass no vector, and a descriptor arriving with them is
    // closed.
    if (std::memcmp(mark, kRequest, 4) != 0 || !ReadExactly(fd, header, sizeof(header), ignored)) {
        error = "a request without its mark or header";
        return false;
    }
    // The length comes from the socket, so it is bounded before the path is allocated from it.
    if (header[0] != kVersion || header[1] > kMaxRequestPathBytes) {
        error = "a request of version " + std::to_string(header[0]) + " with a path of " + std::to_string(header[1]) +
                " bytes";
        return false;
    }
    request.path.assign(header[1], '\0');
    uint64_t numbers[3] = {};
    // For an empty path ReadExactly is asked for zero bytes and returns true without touching the
    // socket.
    if (!ReadExactly(fd, request.path.data(), request.path.size(), ignored) ||
        !ReadExactly(fd, numbers, sizeof(numbers), ignored)) {
        error = "the request ends early";
        return false;
    }
    request.maxElements = numbers[0];
    request.images.maxImagePixels = numbers[1];
    request.images.maxTotalBytes = numbers[2];
    // Without a file to fill, or with an empty path, the descriptors are not counted; those
    // received are closed on return.
    if (file != nullptr && !request.path.empty()) {
        if (received.size() != 1) {
            error = "a request with " + std::to_string(received.size()) + " descriptors, not its model file's";
            return false;
        }
        *file = std::move(received.front());
    }
    return true;
}

// After false, folders may still hold those read before the fault, while descriptors is left empty
// if given.
bool ReadFolders(int fd, std::vector<std::string>& folders, bool& end, std::string& error,
                 std::vector<OwnedDescriptor>* descriptors) {
    end = false;
    folders.clear();
    char mark[4];
    uint32_t header[2] = {};
    bool endAtMark = false;
    bool ignored = false;
    std::vector<OwnedDescriptor> received;
    if (descriptors != nullptr) {
        descriptors->clear();
    }
    if (!ReadExactly(fd, mark, 4, endAtMark, &received)) {
        end = endAtMark;
        error = end ? "" : "the folders end early";
        return false;
    }
    if (std::memcmp(mark, kFolders, 4) != 0 || !ReadExactly(fd, header, sizeof(header), ignored)) {
        error = "folders without their mark or header";
        return false;
    }
    if (header[0] != kVersion || header[1] > kMaxFolders) {
        error = "folders of version " + std::to_string(header[0]) + ", " + std::to_string(header[1]) + " of them";
        return false;
    }
    for (uint32_t i = 0; i < header[1]; ++i) {
        uint32_t length = 0;
        if (!ReadExactly(fd, &length, sizeof(length), ignored)) {
            error = "the folders end early";
            return false;
        }
        // Refusing zero here is what lets the check below look at folder[0].
        if (length == 0 || length > kMaxRequestPathBytes) {
            error = "a folder of " + std::to_string(length) + " bytes";
            return false;
        }
        std::string& folder = folders.emplace_back(length, '\0');
        if (!ReadExactly(fd, folder.data(), folder.size(), ignored)) {
            error = "the folders end early";
            return false;
        }
        // A zero byte inside would end the path early for system calls: "/a", a zero and "b" would
        // be opened as "/a".
        if (folder[0] != '/' || folder.find('\0') != std::string::npos) {
            error = "a folder that is not an absolute path";
            return false;
        }
    }
    if (descriptors != nullptr) {
        // Folders and descriptors are matched by position alone, so the sender has to pass both in
        // the same order; only their counts are compared.
        if (received.size() != folders.size()) {
            error = std::to_string(folders.size()) + " folders with " + std::to_string(received.size()) +
                    " descriptors";
            return false;
        }
        *descriptors = std::move(received);
    }
    return true;
}

}  // namespace qv::modelstream
