// Texture tasks: clearing, downloading and uploading whole surfaces. A task is
// made by the context whose surfaces it works on and runs on the thread for
// which that context is current.
#pragma once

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
};

class TextureUploadTask : public Task {
public:
    // Replaces the whole surface's contents with source, laid out as Download
    // writes it.
    virtual bool Upload(std::shared_ptr<SurfaceResource> surface, const void* source, ImageFormat format) = 0;
};

}  // namespace qv::graphics::DriverInterface
