// Texture tasks: clearing, downloading and uploading whole surfaces. A task is
// made by the context whose surfaces it works on and runs on the thread for
// which that context is current.
#pragma once

#include <cstdint>
#include <memory>

#include <graphicsdriverinterface/driverenums.h>
#include <graphicsdriverinterface/resource.h>

namespace qv::graphics::DriverInterface {

class Task {
public:
    virtual ~Task() = default;
    virtual bool Release() = 0;
};

class TextureClearTask : public Task {
public:
    // Clears every layer of the surface to the colour.
    virtual bool Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue, float alpha) = 0;
};

class TextureDownloadTask : public Task {
public:
    // Copies the whole surface (all layers, rows tightly packed) into
    // destination in format's texel layout. destination must hold width x
    // height x layers x GetBytesPerTexel(format) bytes.
    virtual bool Download(std::shared_ptr<SurfaceResource> surface, void* destination, ImageFormat format) = 0;
    // Download into a destination of capacity bytes, which is never written
    // past: a surface that holds more by the time it is copied (its texture
    // specified anew at another size behind the surface's back) is not
    // copied, false. The default checks the surface's size and downloads; a
    // device bounds the copy by what its driver says the surface holds at
    // the copy.
    virtual bool DownloadInto(std::shared_ptr<SurfaceResource> surface, void* destination, uint64_t capacity,
                              ImageFormat format) {
        if (!surface || surface->GetSize() <= 0 || static_cast<uint64_t>(surface->GetSize()) > capacity) {
            return false;
        }
        return Download(std::move(surface), destination, format);
    }
    // Copies rows [firstRow, firstRow + rowCount) of a one-layer surface
    // into destination, laid out as Download lays them out. False, writing
    // nothing, when the rows are not all in the surface or the device cannot
    // download part of a surface (the default): Download the whole then.
    virtual bool DownloadRows(std::shared_ptr<SurfaceResource> surface, int firstRow, int rowCount,
                              void* destination, ImageFormat format) {
        (void)surface;
        (void)firstRow;
        (void)rowCount;
        (void)destination;
        (void)format;
        return false;
    }
};

class TextureUploadTask : public Task {
public:
    // Replaces the whole surface's contents with source, laid out as Download
    // writes it.
    virtual bool Upload(std::shared_ptr<SurfaceResource> surface, const void* source, ImageFormat format) = 0;
};

}  // namespace qv::graphics::DriverInterface
