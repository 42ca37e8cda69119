// ModelFileIOSystem: the file access the model-import library gets while it
// reads one model: only regular files of a bounded size, read whole before
// the library sees a byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <assimp/IOSystem.hpp>

namespace qv {

// Hands the library the model file's bytes as they were read and checked
// (the file can change on disk afterwards without the library seeing it),
// and every other file it opens (material libraries, buffers) read through
// the bounded reader: a FIFO, a device or a directory is a file that cannot
// be opened, never a read that blocks or never ends. Read-only. A material
// library (an OBJ model's ".mtl", an Ogre mesh's ".material") that defines
// more than maxMaterials materials is a file that cannot be opened too: the
// library holds tens of kilobytes for each while it reads them.
//
// One instance per import, owned by its importer (Importer::SetIOHandler);
// used on the importing thread only.
class ModelFileIOSystem : public Assimp::IOSystem {
public:
    ModelFileIOSystem(std::string modelPath, std::shared_ptr<const std::string> modelBytes,
                      uint64_t maxMaterials = UINT64_MAX);

    // The materials a material library's text defines (lines that start a
    // definition); 0 for a file that is not one, by its name.
    static uint64_t CountLibraryMaterials(const std::string& path, const std::string& bytes);

    bool Exists(const char* path) const override;
    char getOsSeparator() const override { return '/'; }
    // Null for a write, a file that is not regular or one larger than
    // kMaxModelFileBytes.
    Assimp::IOStream* Open(const char* path, const char* mode) override;
    void Close(Assimp::IOStream* stream) override;

private:
    const std::string m_modelPath;
    const std::shared_ptr<const std::string> m_modelBytes;
    const uint64_t m_maxMaterials;
};

}  // namespace qv
