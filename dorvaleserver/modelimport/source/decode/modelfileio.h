// ModelFileIOSystem: the file access the model-import library gets while it
// reads one model: only regular files of a bounded size, read whole before
// the library sees a byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <assimp/IOSystem.hpp>

#include <dorvalemodelimport/modelread.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/regularfile.h>

namespace qv {

// OpenRegularFile, saying nothing.
FileStatus OpenModelFileByPath(const std::string& path, uint64_t maxBytes, OwnedDescriptor& fd, uint64_t& size,
                               bool& said);
// Reads the whole of fd (a regular file of size bytes, at most maxBytes) into
// bytes from its start; kTooLarge when it grew past maxBytes.
FileStatus ReadOpenedFile(int fd, uint64_t size, uint64_t maxBytes, std::string& bytes);

// Hands the library the model file's bytes as they were read and checked
// (the file can change on disk afterwards without the library seeing it),
// and every other file it opens (material libraries, buffers) read through
// the bounded reader: a FIFO, a device or a directory is a file that cannot
// be opened, never a read that blocks or never ends. Read-only. A material
// library (an OBJ model's ".mtl", an Ogre mesh's ".material") that defines
// more than maxMaterials materials is a file that cannot be opened too: the
// library holds tens of kilobytes for each while it reads them. Files are
// opened through opener (the helper's opens them below the folders the
// server opened, and asks the server for the others); a file that cannot be
// read is said once per import.
//
// One instance per import, owned by its importer (Importer::SetIOHandler);
// used on the importing thread only.
class ModelFileIOSystem : public Assimp::IOSystem {
public:
    ModelFileIOSystem(std::string modelPath, std::shared_ptr<const std::string> modelBytes,
                      uint64_t maxMaterials = UINT64_MAX, ModelFileOpener opener = OpenModelFileByPath);

    // The materials a material library's text defines (lines that start a
    // definition); 0 for a file that is not one, by its name.
    static uint64_t CountLibraryMaterials(const std::string& path, const std::string& bytes);

    bool Exists(const char* path) const override;
    char getOsSeparator() const override { return '/'; }
    // Null for a write, a file that is not regular or one larger than
    // kMaxModelFileBytes.
    Assimp::IOStream* Open(const char* path, const char* mode) override;
    void Close(Assimp::IOStream* stream) override;

    // The files the model named that do not exist, in the order asked (each
    // once); a missing file is said by the import's failure, if it fails.
    const std::vector<std::string>& Missing() const { return m_missing; }

private:
    const std::string m_modelPath;
    const std::shared_ptr<const std::string> m_modelBytes;
    const uint64_t m_maxMaterials;
    const ModelFileOpener m_opener;
    // The files a warning was logged for.
    std::set<std::string> m_said;
    std::vector<std::string> m_missing;
};

}  // namespace qv
