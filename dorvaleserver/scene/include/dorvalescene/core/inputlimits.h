// InputLimits: the bounds one server sets on what files and clients hand it
// (the size of a room, of an image, of an archive, of a text).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sparsedevice/requesttexts.h>
#include <utils/jsonutils.h>
#include <utils/workmemoryaccount.h>

namespace qv {

namespace cfg {
class ConfigurationState;
}

struct ModelImportSettings;

// Each bound is a setting of the server device (declared with its default in
// data/DorvaleServerSparseDevice.json and listed in the README); a setting
// that is absent, not an integer, or not positive leaves the default (for
// the model-import helpers' count and memory, what the machine gives; a
// warning names a value that is there but unusable). A refusal names the
// setting, so a user knows which bound to raise.
//
// The bounds serve the user, who sets them in the server's manifest: each
// is held on the state it is bound to (ConfigurationState::HoldSetting), so
// a client's SetDeviceConfiguration of one is refused, and a reset puts back
// the manifest's value. No client can lower a bound until the others'
// requests are refused, or raise one past what the user allowed.
//
// One per scene (Scene::GetInputLimits); the loaders, the texture and
// image-target decoders and the request handlers read it.
//
// Threads: any thread reads and binds; every value is an atomic. Listeners
// left on a state after ClearSettings, or after the limits are gone, do
// nothing.
class InputLimits {
public:
    // The elements of one room or session after its includes are merged:
    // nodes, lights, objects, models, primitives, children, PCFs,
    // observed-geometry blocks and the includes themselves. At 20,000 the
    // costliest kinds the loaders build (lights with their gizmos, PCFs,
    // primitives) take a few seconds and about 250 MB; 50,000 lights took
    // over 500 MB. A model costs an import each on top.
    static constexpr const char* kMaxRoomElementsKey = "MaxRoomElements";
    static constexpr int64_t kDefaultMaxRoomElements = 20000;
    // The decoded pixels (width x height) of one image target or texture,
    // checked from the image's header before it is decoded.
    static constexpr const char* kMaxImagePixelsKey = "MaxImagePixels";
    static constexpr int64_t kDefaultMaxImagePixels = int64_t{4096} * 4096;
    // The decoded pixels of all the textures one load (a room, a session, a
    // model a client names) decodes together: a model may name any number
    // of textures, each within the bound above. 2^28 pixels are 1 GiB as
    // RGBA, sixteen textures at the bound above.
    static constexpr const char* kMaxLoadTexturePixelsKey = "MaxLoadTexturePixels";
    static constexpr int64_t kDefaultMaxLoadTexturePixels = int64_t{1} << 28;
    // The bytes one room archive may unpack, all entries together.
    static constexpr const char* kMaxArchiveBytesKey = "MaxArchiveBytes";
    static constexpr int64_t kDefaultMaxArchiveBytes = int64_t{1} << 30;
    // The bytes of any one text a client sets (a node's name, a path), so
    // that nothing is kept or saved that a load would refuse. Requests are
    // checked where every device dispatches them (sd::RequestTextBound, one
    // value for the process), the console's lines, and sessions and rooms
    // read from files, with this value.
    static constexpr const char* kMaxClientTextBytesKey = sd::RequestTextBound::kSettingKey;
    static constexpr int64_t kDefaultMaxClientTextBytes = sd::RequestTextBound::kDefaultMaxBytes;
    // The bytes of a client's or a file's text that one log line repeats
    // (Logger::SetMaxQuotedBytes, one value for the process).
    static constexpr const char* kMaxLoggedTextBytesKey = "MaxLoggedTextBytes";
    static constexpr int64_t kDefaultMaxLoggedTextBytes = 256;
    // How long one model import (in a helper program) may take. The
    // importer holds some 20 bytes for each byte of a binary model file (a
    // PLY mesh of 29 MiB took 750 MiB and 11 s on a busy machine): the
    // default lets a model file of the largest size accepted
    // (kMaxModelFileBytes) import, with room for a slower machine.
    static constexpr const char* kModelImportTimeoutMsKey = "ModelImportTimeoutMs";
    static constexpr int64_t kDefaultModelImportTimeoutMs = 600000;
    // How long all the model imports of one load (a room, a session, a model
    // a client names) may take together, from the load's start: a room that
    // names many files that hang ends in this time, not in one time-out per
    // file. Both at most ModelImportPool::kMaxTimeoutMs (ten years).
    static constexpr const char* kModelImportLoadTimeoutMsKey = "ModelImportLoadTimeoutMs";
    static constexpr int64_t kDefaultModelImportLoadTimeoutMs = 1200000;
    // The import helpers the loads share; 0 (the default): half the
    // processors this process may run on (its affinity), at least two; at
    // most ModelImportPool::kMaxHelpers (a larger value is that). The pool
    // adds up to ModelImportPool::kExtraHelpers for owners that wait.
    static constexpr const char* kModelImportHelpersKey = "ModelImportHelpers";
    static constexpr int64_t kDefaultModelImportHelpers = 0;
    // The address space of those helpers together; 0 (the default): half
    // the machine's memory, read at start. The helpers the pool adds take
    // at most half as much again (ModelImportPool::ExtraHelperMemoryBytes).
    static constexpr const char* kModelImportTotalMemoryBytesKey = "ModelImportTotalMemoryBytes";
    static constexpr int64_t kDefaultModelImportTotalMemoryBytes = 0;
    // The address space of each of them; 0 (the default): the total above
    // shared by "ModelImportHelpers". No more helpers run than the total
    // allows at this size. Both memory settings at most
    // ModelImportPool::kMaxMemoryBytes.
    static constexpr const char* kModelImportMaxMemoryBytesKey = "ModelImportMaxMemoryBytes";
    static constexpr int64_t kDefaultModelImportMaxMemoryBytes = 0;
    // The values one JSON document (a room, a session, a manifest a client
    // sends) may hold and the memory its parse may take
    // (JsonDocumentLimits, one value for the process).
    static constexpr const char* kMaxDocumentValuesKey = JsonDocumentLimits::kMaxValuesKey;
    static constexpr int64_t kDefaultMaxDocumentValues = JsonDocumentLimits::kDefaultMaxValues;
    static constexpr const char* kMaxDocumentMemoryBytesKey = JsonDocumentLimits::kMaxMemoryBytesKey;
    static constexpr int64_t kDefaultMaxDocumentMemoryBytes = JsonDocumentLimits::kDefaultMaxMemoryBytes;
    // What all the work in flight of the process may hold at once (documents
    // being read and parsed, the streams model-import helpers hand back with
    // the images they decoded and the models read from them, what a load
    // builds before it joins the scene): the process's work-memory account
    // (WorkMemoryAccount, one value for the process); work past it waits its
    // turn, work past it alone is refused. 0 (the default): an eighth of the
    // machine's memory, at most 1 GiB.
    static constexpr const char* kMaxWorkMemoryBytesKey = WorkMemoryAccount::kLimitKey;
    static constexpr int64_t kDefaultMaxWorkMemoryBytes = 0;
    // What the views' images (the device view's and the scene view's render
    // targets, and the copies frame sharing keeps of their colour) may hold
    // together, whatever sizes clients' view commands and graphics contracts
    // ask (ViewMemoryBudget). 1 GiB: a device view of 4096 x 4096 (or two
    // eyes of 2896 x 2896) beside the scene view's default, on a machine of
    // 24 GiB that runs several servers and their builds at once; Mesa's
    // software renderer keeps every texture in the server's own memory.
    static constexpr const char* kMaxViewMemoryBytesKey = "MaxViewMemoryBytes";
    static constexpr int64_t kDefaultMaxViewMemoryBytes = int64_t{1} << 30;

    // Not a bound: the folders (absolute paths) added to every model's
    // asset pack, whose files a model may name outside its own folder (a
    // pack laid out otherwise than in the room's folder or the folder above
    // the model's; ModelImportSettings::assetFolders). The user's alone, as
    // the bounds are: a client that could add a folder could have its
    // models read it. A list of text (a single text counts as one folder);
    // a relative entry is left out with a warning. Default: none.
    static constexpr const char* kModelAssetFoldersKey = "ModelAssetFolders";

    // A bound's setting, its default and the most it may be (a larger value
    // is that, with a warning).
    struct Bound {
        const char* key;
        int64_t defaultValue;
        int64_t most;
    };
    // Every bound above, each once: the settings InitSettings holds.
    static const std::vector<Bound>& Bounds();

    // What the machine gives the defaults of 0 above, read once.
    static int64_t MachineModelImportHelpers();
    // The helpers' default for the processors the calling thread may run on
    // (its affinity), read now: ModelImportHelpersFor them.
    static int64_t ModelImportHelpersForAffinity();
    static int64_t MachineModelImportTotalMemoryBytes();
    // The defaults of a machine from what they are made of, the machine's
    // part given (for a test of another machine's defaults): the helpers
    // for processors (half of them, at least two, so that no one import
    // holds every helper; at most ModelImportPool::kMaxHelpers), the total
    // for a machine of machineBytes (half of it), and each helper's memory
    // for a total and a count of helpers (its share).
    static int64_t ModelImportHelpersFor(int64_t processors);
    static int64_t ModelImportTotalMemoryBytesFor(int64_t machineBytes);
    static int64_t ModelImportMaxMemoryBytesFor(int64_t totalBytes, int64_t helpers);

    InputLimits();
    ~InputLimits();
    InputLimits(const InputLimits&) = delete;
    InputLimits& operator=(const InputLimits&) = delete;

    // Keeps state (not owned, must outlive its binding), holds each bound's
    // setting on it and follows it; every listener runs once at once. Null
    // binds nothing. The two text bounds, the two document bounds and the
    // work memory also hold for the whole process while bound: each value is
    // handed on to sd::RequestTextBound, the logger, JsonDocumentLimits and
    // the process's WorkMemoryAccount as it changes (the last server bound
    // wins in a process that holds two).
    void InitSettings(cfg::ConfigurationState* state);
    // Forgets the state and puts back the process-wide values it changed
    // (those of before InitSettings); this object's values stay. Called on
    // destruction when still bound.
    void ClearSettings();

    int64_t GetMaxRoomElements() const;
    int64_t GetMaxImagePixels() const;
    int64_t GetMaxLoadTexturePixels() const;
    int64_t GetMaxArchiveBytes() const;
    int64_t GetMaxClientTextBytes() const;
    int64_t GetMaxLoggedTextBytes() const;
    int64_t GetModelImportTimeoutMs() const;
    int64_t GetModelImportLoadTimeoutMs() const;
    // These three with the machine's values for 0.
    int64_t GetModelImportHelpers() const;
    int64_t GetModelImportTotalMemoryBytes() const;
    int64_t GetModelImportMaxMemoryBytes() const;
    int64_t GetMaxDocumentValues() const;
    int64_t GetMaxDocumentMemoryBytes() const;
    // With the machine's value for 0.
    int64_t GetMaxWorkMemoryBytes() const;
    int64_t GetMaxViewMemoryBytes() const;
    std::vector<std::string> GetModelAssetFolders() const;
    // All the model-import bounds, MaxRoomElements and the asset folders
    // (modelimportpool.h).
    ModelImportSettings GetModelImportSettings() const;

private:
    struct Values;
    // One bound's setting, its member of Values, its default and what holds
    // it for the whole process besides.
    struct BoundEntry;
    // Every bound, in the order InitSettings holds them.
    static const std::vector<BoundEntry>& BoundEntries();

    const std::shared_ptr<Values> m_values;  // shared with the listeners
};

}  // namespace qv
