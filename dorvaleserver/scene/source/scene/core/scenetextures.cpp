// Scene: the texture loaders, which share one texture per name through the
// resource manager.
#include <dorvalescene/core/scene.h>

#include <algorithm>
#include <climits>

#include <dorvalemodelimport/imagedecoder.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <logging/logger.h>
#include <utils/osutils.h>

namespace qv {

namespace {

// A texture already registered under name, or a new one filled by load and
// registered. No lock: the resource manager guards its registries. Two
// threads loading one new name at once may both load it; either result
// serves.
template <typename LoadFunction>
bool LoadShared(ResourceManager& resources, const std::string& name, Uuid& outId, LoadFunction load) {
    if (auto existing = resources.GetTextureByName(name)) {
        outId = existing->GetID();
        return true;
    }
    auto texture = std::make_shared<Texture>();
    if (!load(*texture)) {
        return false;
    }
    outId = resources.AddTexture(texture)->GetID();
    return true;
}

}  // namespace

bool Scene::LoadTexture(const std::string& name, const std::string& path, Uuid& outId) {
    if (IsShutDown()) {
        LOG_ERROR("LoadTexture failed, Scene has been shutdown");
        return false;
    }
    const int64_t maxPixels = GetInputLimits().GetMaxImagePixels();
    return LoadShared(*GetResourceManager(), name, outId,
                      [&](Texture& texture) { return texture.LoadTexture(name, path, maxPixels); });
}

bool Scene::LoadTexture(const std::string& path, Uuid& outId) {
    return LoadTexture(GetFileName(path), path, outId);
}

bool Scene::LoadTextureFromImage(const std::string& name, const std::string& path, const modelstream::Image& image,
                                 Uuid& outId) {
    if (IsShutDown()) {
        LOG_ERROR("LoadTexture failed, Scene has been shutdown");
        return false;
    }
    const int64_t maxPixels = GetInputLimits().GetMaxImagePixels();
    return LoadShared(*GetResourceManager(), name, outId, [&](Texture& texture) {
        return texture.LoadTextureFromImage(name, path, image, maxPixels);
    });
}

bool Scene::LoadEmbeddedTexture(const std::string& path, const std::string& modelFileName, const aiTexture* texture,
                                Uuid& outId) {
    if (IsShutDown()) {
        LOG_ERROR("LoadEmbeddedTexture failed, Scene has been shutdown");
        return false;
    }
    const int64_t maxPixels = GetInputLimits().GetMaxImagePixels();
    return LoadShared(*GetResourceManager(), Texture::EmbeddedTextureName(path, modelFileName), outId,
                      [&](Texture& made) {
                          return made.LoadEmbeddedTexture(path, modelFileName, texture, maxPixels);
                      });
}

bool Scene::LoadTextureFromArray(const std::string& name, uint32_t width, uint32_t height, uint32_t components,
                                 const uint8_t* pixels, size_t byteCount, Uuid& outId) {
    if (IsShutDown()) {
        LOG_ERROR("LoadTextureFromArray failed, Scene has been shutdown");
        return false;
    }
    // The image-target road checks its images before it takes a handle;
    // this holds for every other caller. An empty image is the texture's to
    // refuse.
    const std::string refused =
        width == 0 || height == 0
            ? std::string()
            : ImageDecoder::CheckSize(ImageHeader{static_cast<int32_t>(std::min<uint32_t>(width, INT32_MAX)),
                                                  static_cast<int32_t>(std::min<uint32_t>(height, INT32_MAX)),
                                                  static_cast<int32_t>(components)},
                                      GetInputLimits().GetMaxImagePixels());
    if (!refused.empty()) {
        LOG_ERROR("LoadTextureFromArray failed, the image %s is refused: %s", name.c_str(), refused.c_str());
        return false;
    }
    return LoadShared(*GetResourceManager(), name, outId, [&](Texture& texture) {
        return texture.LoadTextureFromArray(name, width, height, components, pixels, byteCount);
    });
}

}  // namespace qv
