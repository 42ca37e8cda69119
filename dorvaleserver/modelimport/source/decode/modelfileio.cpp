// ModelFileIOSystem and the read-only memory stream it hands out.
#include "modelfileio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

#include <assimp/IOStream.hpp>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <utils/regularfile.h>

namespace qv {

namespace {

// A read-only stream over bytes that it shares.
class SharedBytesStream : public Assimp::IOStream {
public:
    explicit SharedBytesStream(std::shared_ptr<const std::string> bytes) : m_bytes(std::move(bytes)) {}

    // Returns whole items, not bytes, and moves the position by exactly what it copied. The early
    // return for a zero size also keeps the division below from dividing by zero.
    size_t Read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count == 0 || buffer == nullptr) {
            return 0;
        }
        // Rounds down to whole items: with 10 bytes left, size 4 and count 5, two items (8 bytes)
        // are copied and the last 2 bytes stay unread.
        const size_t whole = std::min(count, (m_bytes->size() - m_position) / size);
        std::memcpy(buffer, m_bytes->data() + m_position, whole * size);
        m_position += whole * size;
        return whole;
    }

    size_t Write(const void*, size_t, size_t) override { return 0; }

    aiReturn Seek(size_t offset, aiOrigin origin) override {
        const size_t length = m_bytes->size();
        size_t target = 0;
        if (origin == aiOrigin_SET) {
            target = offset;
        } else if (origin == aiOrigin_CUR) {
            // Compared by subtraction, so that a huge offset cannot wrap the sum below. The
            // subtraction itself cannot wrap, as the position never passes the length.
            if (offset > length - m_position) {
                return AI_FAILURE;
            }
            target = m_position + offset;
        } else if (origin == aiOrigin_END) {
            if (offset > length) {
                return AI_FAILURE;
            }
            // The offset counts back from the end: length 100 and offset 10 give position 90.
            target = length - offset;
        } else {
            return AI_FAILURE;
        }
        // A target equal to the length is allowed, and the next Read then returns 0. A failed seek
        // leaves the position as it was.
        if (target > length) {
            return AI_FAILURE;
        }
        m_position = target;
        return AI_SUCCESS;
    }

    size_t Tell() const override { return m_position; }
    size_t FileSize() const override { return m_bytes->size(); }
    void Flush() override {}

private:
    std::shared_ptr<const std::string> m_bytes;
    // Never more than m_bytes->size(): Read and Seek both subtract it from the length without a
    // check.
    size_t m_position = 0;
};

// Only text is lowered, so suffix must be given in lower case.
bool EndsWithNoCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

// Lines whose first word is keyword (after blanks), followed by a blank or
// the line's end.
uint64_t CountLinesStartingWith(const std::string& bytes, std::string_view keyword) {
    uint64_t count = 0;
    size_t line = 0;
    while (line < bytes.size()) {
        size_t at = line;
        while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) {
            ++at;
        }
        // At the end of bytes this compares an empty rest, which matches no keyword; at never
        // passes the size, where compare would throw.
        if (bytes.compare(at, keyword.size(), keyword) == 0) {
            const size_t after = at + keyword.size();
            // "newmtl red" counts, "newmtlred" does not.
            if (after == bytes.size() || std::isspace(static_cast<unsigned char>(bytes[after])) != 0) {
                ++count;
            }
        }
        const size_t end = bytes.find('\n', at);
        line = end == std::string::npos ? bytes.size() : end + 1;
    }
    return count;
}

}  // namespace

FileStatus OpenModelFileByPath(const std::string& path, uint64_t maxBytes, OwnedDescriptor& fd, uint64_t& size,
                               bool& said) {
    // Nothing is logged here, so the caller is left to report a failure.
    said = false;
    return OpenRegularFile(path, maxBytes, fd, size);
}

// Reads at explicit offsets, so the descriptor's own position neither matters nor moves. On
// failure bytes is left empty.
FileStatus ReadOpenedFile(int fd, uint64_t size, uint64_t maxBytes, std::string& bytes) {
    bytes.clear();
    if (size > maxBytes) {
        return FileStatus::kTooLarge;
    }
    bytes.resize(static_cast<size_t>(size));
    uint64_t got = 0;
    for (;;) {
        // For size 10, once 10 bytes are in, the buffer grows to 11 and a read of 0 confirms the
        // end. If a byte does arrive and maxBytes is 10, the next round returns kTooLarge. An
        // empty file gets its one byte of room at once, so pread is never asked for zero bytes,
        // whose result of 0 would look like the end.
        if (got == bytes.size()) {
            // One byte more tells a file that grew.
            if (bytes.size() > maxBytes) {
                bytes.clear();
                return FileStatus::kTooLarge;
            }
            bytes.resize(bytes.size() + 1);
        }
        const auto count = RetryInterrupted(
            "pread", [&] { return ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got)); });
        if (count.Failed()) {
            bytes.clear();
            return FileStatus::kReadFailed;
        }
        if (count.Get() == 0) {
            // Drops the extra byte, and also the unfilled tail of a file that turned out shorter
            // than size.
            bytes.resize(static_cast<size_t>(got));
            return FileStatus::kOk;
        }
        got += static_cast<uint64_t>(count.Get());
    }
}

ModelFileIOSystem::ModelFileIOSystem(std::string modelPath, std::shared_ptr<const std::string> modelBytes,
                                     uint64_t maxMaterials, ModelFileOpener opener)
    : m_modelPath(std::move(modelPath)),
      m_modelBytes(std::move(modelBytes)),
      m_maxMaterials(maxMaterials),
      m_opener(std::move(opener)) {}

uint64_t ModelFileIOSystem::CountLibraryMaterials(const std::string& path, const std::string& bytes) {
    if (EndsWithNoCase(path, ".mtl")) {
        return CountLinesStartingWith(bytes, "newmtl");
    }
    if (EndsWithNoCase(path, ".material")) {
        return CountLinesStartingWith(bytes, "material");
    }
    // Zero never exceeds a limit, so Open lets other files through whatever m_maxMaterials is.
    return 0;
}

bool ModelFileIOSystem::Exists(const char* path) const {
    if (path == nullptr) {
        return false;
    }
    // Answered without the disk, since Open serves this path from memory even if the file is gone
    // by now.
    if (m_modelPath == path) {
        return true;
    }
    struct stat info {};
    return ::stat(path, &info) == 0;
}

Assimp::IOStream* ModelFileIOSystem::Open(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr || std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr ||
        std::strchr(mode, '+') != nullptr) {
        return nullptr;
    }
    // Each open gets its own stream and position over the same shared bytes.
    if (m_modelPath == path) {
        return new SharedBytesStream(m_modelBytes);
    }
    auto bytes = std::make_shared<std::string>();
    OwnedDescriptor fd;
    uint64_t size = 0;
    bool said = false;
    FileStatus status = m_opener(path, kMaxModelFileBytes, fd, size, said);
    if (status == FileStatus::kOk) {
        status = ReadOpenedFile(fd.Get(), size, kMaxModelFileBytes, *bytes);
    }
    // Missing files are gathered here instead of logged, since Missing() hands them to the caller.
    if (status == FileStatus::kNotFound &&
        std::find(m_missing.begin(), m_missing.end(), std::string(path)) == m_missing.end()) {
        m_missing.emplace_back(path);
    }
    // The insert succeeds only the first time for a path, and is not reached when the opener set
    // said, having reported the failure itself.
    if (status != FileStatus::kOk) {
        // The importer may try a file several times: it is said once.
        if (status != FileStatus::kNotFound && !said && m_said.insert(path).second) {
            LOG_WARNING("Model file %s names %s, which %s", m_modelPath.c_str(), path, DescribeFileStatus(status));
        }
        return nullptr;
    }
    // Counted before the library gets a stream, so it never starts on a refused file. Exactly the
    // limit still passes: with a limit of 3, 3 materials open and 4 do not.
    if (const uint64_t materials = CountLibraryMaterials(path, *bytes); materials > m_maxMaterials) {
        if (m_said.insert(path).second) {
            LOG_WARNING("Model file %s names %s, which defines %llu materials, more than the %llu its load may still "
                        "hold",
                        m_modelPath.c_str(), path, static_cast<unsigned long long>(materials),
                        static_cast<unsigned long long>(m_maxMaterials));
        }
        return nullptr;
    }
    return new SharedBytesStream(std::move(bytes));
}

void ModelFileIOSystem::Close(Assimp::IOStream* stream) {
    delete stream;
}

}  // namespace qv
