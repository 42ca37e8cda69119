// ModelFileBroker: the files a model names outside its folders, granted from
// the model's asset pack alone: looked up beneath the pack's folders with
// the server's user's own permissions, checked path-only, then opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <dorvalemodelimport/modelimportstream.h>
#include <systemcalls/owneddescriptor.h>

#include "openedmodel.h"
#include "unprivilegedlookup.h"

namespace qv {

// A helper opens by itself only the files below the model's folders that can
// be a pack (importpool::OpenedModel::readBelow); it asks for every other
// file (modelstream::EncodeAsk) and Grant answers: the one rule of what a
// model reads beyond its pack folders. It guards against a model whose
// importer a hostile file took over: whatever that importer asks, it is
// handed the regular files of its own asset pack and nothing else.
//
// - An asked path maps to a folder of the pack by its name: where it begins
//   with that folder's name (a relative path lies below the folder the
//   model is read from), the rest resolved beneath that folder's descriptor
//   (importpool::Resolve::kBeneath: no link, ".." or /proc path leads out);
//   a path whose ".." lead out of every folder it begins with maps again
//   with its ".." taken out by name (importpool::LexicalPath), so that a
//   folder named in "ModelAssetFolders" grants the files a ".." path of the
//   model reaches in it (what is granted lies beneath a pack folder either
//   way). The pack's folders were opened with the model, when its load
//   started (importpool::OpenAssetPack): no name of a folder is resolved
//   again. A folder that can be no pack (importpool::PackFolderRule: the
//   root, a home folder, the folder room archives unpack into, a folder
//   above one of them, a folder every user may write) grants nothing; where
//   it is the model's own folder, the files directly in it that the model
//   names are granted (beside only: not hidden, no link, of a model's
//   kinds), nothing in a folder below it. A file beneath a pack folder that
//   lies in a folder that can be no pack (a folder every user may write
//   inside the pack) is not granted either.
// - The look-up runs on a thread kept for look-ups alone, which gave up the
//   capabilities that pass over files' permissions (importpool::RunLookUp):
//   the kernel grants what the server's user may read without privileges,
//   the search permission of every folder on the way included, so a server
//   run by root grants another user's file only where that user lets others
//   reach and read it. The look-up is bounded (kLookUpMs, stretched in
//   sanitizer builds and by the machine's load): a file system that does
//   not answer (a hung network or FUSE mount) costs the import one bound,
//   its later asks are refused at once, and at most kMaxHungLookUps such
//   threads wait in the process (asks past that are refused at once).
// - Nothing is opened for reading before it is known to be a regular file
//   of the pack (importpool::OpenPathAt, then ReopenForReading): at most
//   kMaxModelFileBytes, not on a file system of the kernel's (proc, sysfs,
//   devpts, cgroup and the like), of a kind a model names (its real name's
//   extension: an image the decoder reads, a material library, a buffer, a
//   model).
// - At most modelstream::kMaxAsks asks are answered per import; the
//   helper's own count lets it ask once more, which is refused with a line.
//   An ask past that comes from no importer of ours: the import fails
//   (PastBound), and the caller ends its helper.
//
// A file not granted gets one warning line that names it (quoted, its
// control characters escaped, so a name cannot make lines of its own), says
// why and what to do: "Model <model> names "<file>", which is not read:
// <why>; <what to do>". What it says to do makes the file load when it is
// done as written: copy the file to a path the model's folder grants and
// name that path in the model (a copy the model does not name is never
// read), or add a folder to "ModelAssetFolders" only where that folder can
// be a pack and grants the path the model names. A link that leads out is
// named with where it leads. At most kMaxLines such lines per import; the
// broker's end says in one line how many files more were not read.
//
// One per import, on its worker's thread.
class ModelFileBroker {
public:
    // The bound on one look-up: a local file system answers in
    // microseconds, a network one well within a second.
    static constexpr int64_t kLookUpMs = importpool::kLookUpMs;
    static constexpr size_t kMaxLines = 16;
    static constexpr int kMaxHungLookUps = importpool::kMaxHungLookUps;

    // modelPath names the model in the lines; model.pack is the pack (none
    // when it was not opened with the model: every ask is refused). stop
    // (when given, outliving the broker) ends a look-up's wait at once: the
    // import was ended.
    ModelFileBroker(const importpool::OpenedModel& model, std::string modelPath,
                    importpool::LookUpStop* stop = nullptr);
    // Says how many files more were not read than had a line.
    ~ModelFileBroker();
    ModelFileBroker(const ModelFileBroker&) = delete;
    ModelFileBroker& operator=(const ModelFileBroker&) = delete;

    // The file asked for, opened for reading; empty when it is not granted
    // (said in its line, once per file).
    OwnedDescriptor Grant(const std::string& asked);

    size_t Asks() const { return m_asks; }
    // Whether the helper asked past the bound its importer keeps.
    bool PastBound() const { return m_asks > kAnswered; }
    // The import's error once PastBound.
    static std::string PastBoundError();

    // For tests: the look-up's bound in place of kLookUpMs (unstretched).
    void SetLookUpMs(int64_t lookUpMs) { m_lookUpMs = lookUpMs; }
    // Look-ups that passed their bound and still wait, in the process.
    static int HungLookUps();

private:
    struct LookUp;
    // The asks answered: modelstream::kMaxAsks, and the helper's one more.
    static constexpr size_t kAnswered = modelstream::kMaxAsks + 1;

    // Looks asked up on a thread of its own, within the bound; empty with
    // why and what to do when refused.
    OwnedDescriptor LookUpBounded(const std::string& asked, std::string& why, std::string& todo);
    // The bound of the next look-up, stretched.
    int64_t LookUpMs() const;

    const std::string m_modelPath;
    // Where a relative path lies: the folder the model is read from.
    const std::string m_readFolder;
    // Shared with the look-up threads.
    const std::shared_ptr<const importpool::AssetPack> m_pack;
    importpool::LookUpStop* const m_stop;
    size_t m_asks = 0;
    // Set once a look-up passed its bound: the import's later asks are
    // refused at once.
    bool m_hung = false;
    int64_t m_lookUpMs = -1;
    std::set<std::string> m_refused;
};

}  // namespace qv
