// The model-import helper's files: the folders the server opened for it, the
// model file it sent with each request, and the files a model names outside
// those folders, asked of the server.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <systemcalls/owneddescriptor.h>
#include <utils/regularfile.h>

namespace qv::modelimporthelper {

// Every file the importer or the texture decoder opens goes through Open:
// - a path below one of the folders' names (the longest that fits; a
//   relative one below the first folder's) is opened relative to that
//   folder's descriptor, which the server opened: no name is resolved
//   again, so a folder swapped for a link meanwhile changes nothing;
// - any other path, and one whose open the confinement refuses (EACCES: a
//   ".." or a link led outside the folders), is asked of the server over
//   the socket (modelstream::EncodeAsk), which opens the file itself by its
//   pack rule, checks it and hands back its descriptor or says why not in
//   one line of its own; a refused file is asked once per model, and so is
//   never said twice. With no folders (the model's folder can be no pack)
//   every file but the model is asked for.
// The importer's thread alone.
class ModelFiles {
public:
    ModelFiles(int socketFd, std::vector<std::string> folderNames, std::vector<OwnedDescriptor> folders);

    // The model about to be imported: its path as the importer is told it,
    // and its file as the server opened it. Forgets what was asked for the
    // model before.
    void BeginModel(std::string path, OwnedDescriptor file);
    const std::string& ModelPath() const { return m_modelPath; }
    int ModelFile() const { return m_modelFile.Get(); }

    // Opens path for reading as a regular file of at most maxBytes (checked
    // on the descriptor); said is true when the server refused it and said
    // so.
    FileStatus Open(const std::string& path, uint64_t maxBytes, OwnedDescriptor& fd, uint64_t& size, bool& said);

private:
    int m_socketFd;
    std::vector<std::string> m_folderNames;
    std::vector<OwnedDescriptor> m_folders;
    std::string m_modelPath;
    OwnedDescriptor m_modelFile;
    // Of the current model: the paths the server refused, and the asks made.
    std::set<std::string> m_refused;
    size_t m_asks = 0;
};

}  // namespace qv::modelimporthelper
