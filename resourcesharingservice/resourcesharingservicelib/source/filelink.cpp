// The file link: TGA images of serialized resources.
#include <resourcesharingservice/filelink.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <stb/stb_image_write.h>

#include <logging/logger.h>

namespace qv::graphics::ResourceSharingService {

namespace {

// Writes surfaces to disk as 32-bit TGA images, replacing the target only once a complete image
// exists. Send checks the format, size and payload of each item, brings BGRA pixels into RGBA
// order and hands them to WriteImage. That encodes through WriteToSink into a ".part" file and
// renames it over the path. The first item that fails ends the call, and images written before it
// stay in place.
constexpr int kComponents = 4;

// Collects the writer's output into an open file and remembers a failed write.
struct FileSink {
    FILE* file = nullptr;
    bool failed = false;
};

// The image writer calls this for each chunk and takes no error back, so a short write is kept in
// the sink. Later chunks are then dropped, and WriteImage reads the flag after encoding.
void WriteToSink(void* context, void* data, int size) {
    auto* sink = static_cast<FileSink*>(context);
    if (!sink->failed && std::fwrite(data, 1, static_cast<size_t>(size), sink->file) != static_cast<size_t>(size)) {
        sink->failed = true;
    }
}

}  // namespace

const std::string& FileLink::GetScheme() const {
    static const std::string kScheme = "file";
    return kScheme;
}

// An empty path means there is nothing to write and counts as success. The items share one path,
// so each image replaces the one before it.
bool FileLink::Send(const std::string& path, const std::vector<SerializedResource>& items) {
    if (path.empty()) {
        return true;
    }
    for (const SerializedResource& item : items) {
        const qv::rss::SurfaceInformation& info = item.message.surface_info();
        const int format = info.format();
        if (format != qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8 && format != qv::rss::SURFACE_RESOURCE_FORMAT_BGRA8 &&
            format != qv::rss::SURFACE_RESOURCE_FORMAT_SRGB8_ALPHA8) {
            LOG_ERROR("Unsupported format %d", format);
            return false;
        }
        const int width = info.width();
        const int height = info.height();
        if (width <= 0 || height <= 0) {
            LOG_ERROR("FileLink::Send failed, %s has the size %d x %d", path.c_str(), width, height);
            return false;
        }
        // Widened before multiplying, as the product can pass the int range: 1920 x 1080 x 4 is
        // 8294400 bytes, but 32768 x 32768 x 4 is 2^32. Both sides are positive here, so the casts
        // keep their values.
        const uint64_t pixelBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * kComponents;
        if (item.data == nullptr || item.size < pixelBytes) {
            LOG_ERROR("FileLink::Send failed, %s needs %llu bytes and the payload holds %llu", path.c_str(),
                      static_cast<unsigned long long>(pixelBytes), static_cast<unsigned long long>(item.size));
            return false;
        }
        const void* pixels = item.data;
        if (format == qv::rss::SURFACE_RESOURCE_FORMAT_BGRA8) {
            // The buffer only grows, so frames of a steady size convert without a new allocation.
            if (m_convertBuffer.size() < item.size) {
                m_convertBuffer.resize(item.size);
            }
            const auto* from = static_cast<const uint8_t*>(item.data);
            uint8_t* to = m_convertBuffer.data();
            for (uint64_t i = 0; i < pixelBytes; i += kComponents) {
                // Bytes 0 and 2 trade places: B,G,R,A = 10,20,30,255 becomes 30,20,10,255. The
                // source payload is left unchanged.
                to[i] = from[i + 2];
                to[i + 1] = from[i + 1];
                to[i + 2] = from[i];
                to[i + 3] = from[i + 3];
            }
            pixels = to;
        }
        if (!WriteImage(path, width, height, pixels)) {
            return false;
        }
    }
    return true;
}

bool FileLink::WriteImage(const std::string& path, int width, int height, const void* pixels) {
    const std::string partName = path + ".part";
    FileSink sink;
    sink.file = std::fopen(partName.c_str(), "wb");
    if (sink.file == nullptr) {
        LOG_ERROR("FileLink::Send failed to open %s: %s", partName.c_str(), std::strerror(errno));
        return false;
    }
    // Textures hold their rows bottom-up; the writer's flip stores them in
    // the image's own bottom-up order. Uncompressed: a frame is written every
    // render, and run-length coding only costs time here.
    stbi_flip_vertically_on_write(1);
    stbi_write_tga_with_rle = 0;
    const int written = stbi_write_tga_to_func(&WriteToSink, &sink, width, height, kComponents, pixels);
    // The flip is a global setting of the writer, so it is turned off again for its other users.
    stbi_flip_vertically_on_write(0);
    // Closing flushes buffered bytes, so a full disk may show only here. The file must also be
    // closed before it is renamed or removed.
    const bool closed = std::fclose(sink.file) == 0;
    if (written == 0 || sink.failed || !closed) {
        LOG_ERROR("FileLink::Send failed to write %s", partName.c_str());
        std::remove(partName.c_str());
        return false;
    }
    // On POSIX systems the rename swaps the file in one step, so a reader of the path finds the
    // old image or the new one, not a partial one.
    if (std::rename(partName.c_str(), path.c_str()) != 0) {
        LOG_ERROR("FileLink::Send failed to replace %s: %s", path.c_str(), std::strerror(errno));
        std::remove(partName.c_str());
        return false;
    }
    return true;
}

bool FileLink::Receive(const std::string&, std::vector<SerializedResource>*) {
    LOG_ERROR("No implementation");
    return false;
}

}  // namespace qv::graphics::ResourceSharingService
