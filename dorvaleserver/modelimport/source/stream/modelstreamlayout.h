// The layout of the model-import stream and its requests, as both ends
// write and read them (modelimportstream.h gives the whole).
#pragma once

#include <cstddef>
#include <cstdint>

#include <assimp/material.h>
#include <assimp/scene.h>
#include <assimp/texture.h>

namespace qv::modelstream::layout {

static_assert(sizeof(ai_real) == sizeof(float), "the stream carries single-precision floats");
static_assert(sizeof(aiVector3D) == 3 * sizeof(float) && sizeof(aiColor4D) == 4 * sizeof(float));
static_assert(sizeof(aiTexel) == 4);

constexpr char kBegin[4] = {'D', 'V', 'M', 'I'};
constexpr char kEnd[4] = {'D', 'V', 'M', 'E'};
constexpr char kRequest[4] = {'D', 'V', 'M', 'Q'};
constexpr char kFolders[4] = {'D', 'V', 'M', 'F'};
constexpr size_t kWriteBufferBytes = size_t{1} << 20;
// Names and paths go into the importer's fixed strings.
constexpr size_t kMaxNameBytes = MAXLEN - 1;
constexpr size_t kHintBytes = HINTMAXTEXTURELEN;

enum Channel : uint8_t { kNormals = 1, kTexCoords = 2, kColors = 4 };
enum MaterialField : uint8_t {
    kName = 1,
    kAmbient = 2,
    kDiffuse = 4,
    kEmissive = 8,
    kSpecular = 16,
    kShininess = 32,
};

struct ColorKey {
    MaterialField field;
    const char* key;
};
constexpr ColorKey kColorKeys[] = {
    {kAmbient, "$clr.ambient"},
    {kDiffuse, "$clr.diffuse"},
    {kEmissive, "$clr.emissive"},
    {kSpecular, "$clr.specular"},
};
constexpr const char* kShininessKey = "$mat.shininess";
// The first texture of each of these kinds is what the mesh code reads.
constexpr aiTextureType kTextureKinds[] = {aiTextureType_AMBIENT, aiTextureType_DIFFUSE, aiTextureType_NORMALS,
                                           aiTextureType_EMISSIVE, aiTextureType_SPECULAR};
// What an embedded texture or a texture file came to.
enum TextureKind : uint8_t { kTexels = 0, kDecoded = 1, kRefused = 2 };

}  // namespace qv::modelstream::layout
