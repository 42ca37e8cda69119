// FileLink: the link of scheme "file", which writes each item as a TGA image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <resourcesharingservice/link.h>

namespace qv::graphics::ResourceSharingService {

// Runs on the transport's thread; no lock.
//
// Each item of a Send is written to the path (relative paths are relative to
// the working directory), so the last item of a group is the one that stays.
// Items in RGBA8 and SRGB8_ALPHA8 are written as they are, BGRA8 with red and
// blue exchanged; other formats are refused. Rows are taken bottom-up, as
// the renderer's textures hold them, and the image is stored uncompressed.
// The file is written beside its place and renamed over it, so a reader sees
// either the previous frame or the whole new one.
class FileLink : public Link {
public:
    bool Reset() override { return true; }
    bool Flush() override { return true; }
    const std::string& GetScheme() const override;
    // True with nothing written for an empty path. False (logged) at the first
    // item that is refused (unsupported format, a size that is not positive, a
    // payload shorter than width x height x 4 bytes) or cannot be written;
    // files written before it stay.
    bool Send(const std::string& path, const std::vector<SerializedResource>& items) override;
    // Files are not read back: false, logged.
    bool Receive(const std::string& path, std::vector<SerializedResource>* items) override;

    // The conversion buffer's size; it only grows.
    size_t GetConvertBufferSize() const { return m_convertBuffer.size(); }

private:
    bool WriteImage(const std::string& path, int width, int height, const void* pixels);

    std::vector<uint8_t> m_convertBuffer;
};

}  // namespace qv::graphics::ResourceSharingService
