// ReadModelFile: the importer's read of one file between the project's checks.
#include <dorvalemodelimport/modelread.h>


#include <exception>
#include <memory>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <dorvalemodelimport/modelfilevalidator.h>
#include <dorvalemodelimport/modelimportstream.h>
#include <logging/osservices.h>
#include <utils/regularfile.h>

#include "modelfileio.h"

namespace qv {

namespace {

// Tangents, welded vertices, triangles only, normals where missing, the node
// transforms baked into the vertices, meshes split by primitive type, and
// texture coordinates made and transformed (0xC812B).
constexpr unsigned kImportFlags = aiProcess_CalcTangentSpace | aiProcess_JoinIdenticalVertices |
                                  aiProcess_Triangulate | aiProcess_GenNormals | aiProcess_PreTransformVertices |
                                  aiProcess_SortByPType | aiProcess_GenUVCoords | aiProcess_TransformUVCoords;
static_assert(kImportFlags == 0xC812B);

}  // namespace

void PrimeModelReader() {
    static constexpr char kTriangle[] =
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nvn 0 0 1\nf 1/1/1 2/2/2 3/3/3\n";
    Assimp::Importer importer;
    try {
        if (importer.ReadFileFromMemory(kTriangle, sizeof(kTriangle) - 1, aiProcess_ValidateDataStructure, "obj") !=
            nullptr) {
            importer.ApplyPostProcessing(kImportFlags);
        }
    } catch (const std::exception&) {
        // Nothing was made ready; the first file pays for it.
    }
}

namespace {

// The importer's read of bytes, checked, named path.
std::string ReadModelBytes(Assimp::Importer& importer, const std::string& path,
                           std::shared_ptr<std::string> bytes, const ModelFileOpener& opener, const aiScene*& scene,
                           uint64_t maxElements) {
    std::string invalid;
    if (!ModelFileValidator::CheckFile(*bytes, invalid)) {
        return invalid;
    }
    // The importer reads these bytes, not the file again, and every file the
    // model names through the bounded reader (which the importer owns).
    auto* files = new ModelFileIOSystem(path, std::move(bytes), maxElements, opener);
    importer.SetIOHandler(files);
    // A failure that names a file the model names and that does not exist
    // (a glTF's buffer) says what to do.
    const auto failed = [files](std::string reason) {
        for (const std::string& missing : files->Missing()) {
            const std::string name = missing.substr(missing.find_last_of('/') + 1);
            if (!name.empty() && reason.find(name) != std::string::npos) {
                return reason + "; put the file at " + (missing[0] == '/' ? GetFullPath(missing) : missing) +
                       " (in the model's asset pack), or correct the path the model gives";
            }
        }
        return reason;
    };
    try {
        // The importer's own validation refuses, among others, faces naming
        // vertices their mesh does not have (a negative PLY index).
        scene = importer.ReadFile(path, aiProcess_ValidateDataStructure);
        if (scene == nullptr) {
            return failed(importer.GetErrorString());
        }
        if (!ModelFileValidator::CheckScene(*scene, invalid)) {
            scene = nullptr;
            return invalid;
        }
        scene = importer.ApplyPostProcessing(kImportFlags);
        if (scene == nullptr) {
            return importer.GetErrorString();
        }
    } catch (const std::exception& error) {
        scene = nullptr;
        return failed(error.what());
    }
    if (!ModelFileValidator::CheckScene(*scene, invalid)) {
        scene = nullptr;
        return invalid;
    }
    if (const uint64_t elements = modelstream::CountElements(*scene); elements > maxElements) {
        scene = nullptr;
        return "the model holds " + std::to_string(elements) + " meshes, materials and textures, more than the " +
               std::to_string(maxElements) + " its load may still hold";
    }
    return std::string();
}

}  // namespace

std::string ReadModelFile(Assimp::Importer& importer, const std::string& path, const aiScene*& scene,
                          uint64_t maxElements) {
    scene = nullptr;
    auto bytes = std::make_shared<std::string>();
    const FileStatus status = ReadRegularFile(path, kMaxModelFileBytes, *bytes);
    if (status != FileStatus::kOk) {
        return std::string("the file ") + DescribeFileStatus(status);
    }
    return ReadModelBytes(importer, path, std::move(bytes), OpenModelFileByPath, scene, maxElements);
}

std::string ReadModelFile(Assimp::Importer& importer, const std::string& path, int modelFile,
                          const ModelFileOpener& opener, const aiScene*& scene, uint64_t maxElements) {
    scene = nullptr;
    auto bytes = std::make_shared<std::string>();
    uint64_t size = 0;
    FileStatus status = StatRegularFile(modelFile, kMaxModelFileBytes, size);
    if (status == FileStatus::kOk) {
        status = ReadOpenedFile(modelFile, size, kMaxModelFileBytes, *bytes);
    }
    if (status != FileStatus::kOk) {
        return std::string("the file ") + DescribeFileStatus(status);
    }
    return ReadModelBytes(importer, path, std::move(bytes), opener, scene, maxElements);
}

}  // namespace qv
