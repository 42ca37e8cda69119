// ModelFileIOSystem and the read-only memory stream it hands out.
#include "modelfileio.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include <assimp/IOStream.hpp>

#include <logging/logger.h>
#include <utils/regularfile.h>

namespace qv {

namespace {

// A read-only stream over bytes that it shares.
class SharedBytesStream : public Assimp::IOStream {
public:
    explicit SharedBytesStream(std::shared_ptr<const std::string> bytes) : m_bytes(std::move(bytes)) {}

    // Counts whole items, not bytes: with 10 bytes left, size 4 and count 3, it copies 8 bytes,
    // returns 2 and leaves the last 2 bytes unread.
    size_t Read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count == 0 || buffer == nullptr) {
            return 0;
        }
        // Dividing the bytes left, instead of multiplying size by count, cannot overflow. The
        // subtraction cannot wrap because Seek and Read keep m_position at or below the length.
        const size_t whole = std::min(count, (m_bytes->size() - m_position) / size);
        std::memcpy(buffer, m_bytes->data() + m_position, whole * size);
        m_position += whole * size;
        return whole;
    }

    size_t Write(const void*, size_t, size_t) override { return 0; }

    // A failed seek leaves the position as it was. Offsets are unsigned, so aiOrigin_CUR only
    // moves forward, and aiOrigin_END counts back from the end: offset 10 in 100 bytes gives 90.
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        const size_t length = m_bytes->size();
        size_t target = 0;
        if (origin == aiOrigin_SET) {
            target = offset;
        } else if (origin == aiOrigin_CUR) {
            // Compared with the bytes left because m_position + offset could wrap round and pass
            // the check below.
            if (offset > length - m_position) {
                return AI_FAILURE;
            }
            target = m_position + offset;
        } else if (origin == aiOrigin_END) {
            if (offset > length) {
                return AI_FAILURE;
            }
            target = length - offset;
        } else {
            return AI_FAILURE;
        }
        // The length itself is a valid target; a Read from there returns 0.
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
    size_t m_position = 0;
};

}  // namespace

ModelFileIOSystem::ModelFileIOSystem(std::string modelPath, std::shared_ptr<const std::string> modelBytes)
    : m_modelPath(std::move(modelPath)), m_modelBytes(std::move(modelBytes)) {}

bool ModelFileIOSystem::Exists(const char* path) const {
    if (path == nullptr) {
        return false;
    }
    // An exact string match, answered without touching the disk; another spelling of the same path
    // goes to stat.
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
    // Each call gets its own stream, starting at position 0, over the same shared bytes.
    if (m_modelPath == path) {
        return new SharedBytesStream(m_modelBytes);
    }
    auto bytes = std::make_shared<std::string>();
    const FileStatus status = ReadRegularFile(path, kMaxModelFileBytes, *bytes);
    if (status != FileStatus::kOk) {
        // A file that isn't there fails quietly; other failures are logged too.
        if (status != FileStatus::kNotFound) {
            LOG_WARNING("Model file %s names %s, which %s", m_modelPath.c_str(), path, DescribeFileStatus(status));
        }
        return nullptr;
    }
    return new SharedBytesStream(std::move(bytes));
}

// Frees what Open allocated with new; the bytes go with their last owner.
void ModelFileIOSystem::Close(Assimp::IOStream* stream) {
    delete stream;
}

}  // namespace qv
