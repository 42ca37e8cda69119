// Decoding the textures of one imported model in the helper: the files its
// materials name and the images it embeds compressed.
#pragma once

#include <string>

#include <dorvalemodelimport/modelimportstream.h>
#include <dorvalemodelimport/modelread.h>

struct aiScene;

namespace qv::modelimporthelper {

// The textures the materials of scene name, decoded (rows flipped: row 0 at
// v = 0) under the decoder's budget their headers set, each image within
// limits.maxImagePixels and all of them within limits.maxTotalBytes:
// - a file reference is looked for as the server's material code would
//   look for it (as given when that is an absolute path of a file, else
//   beside the model), opened through opener as a regular file of at most
//   kMaxImageFileBytes (a file the server refused was said already), and
//   read only
//   as far as its image needs; a file named several ways (the same file by
//   its identity) is decoded once. A file that cannot be opened is noted
//   (a warning) and left out;
// - an embedded reference ("*1") to a compressed image is decoded from the
//   model's bytes; texels the model holds uncompressed are left to the
//   stream as they are.
// A texture that does not decode or passes a bound is kept with the reason
// (TextureImage::refusal). A texture of a kind the server does not draw (a
// bump map, a light map) is said once (a warning naming the file and what
// to give instead) and not read. The importer's thread.
modelstream::ModelTextures DecodeModelTextures(const std::string& modelPath, const aiScene& scene,
                                               const modelstream::ImageLimits& limits, const ModelFileOpener& opener);

}  // namespace qv::modelimporthelper
