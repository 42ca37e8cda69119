// InputLimits: the values, their defaults and their listeners.
#include <dorvalescene/core/inputlimits.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include <logging/logger.h>
#include <logging/osservices.h>
#include <sparsedevice/requesttexts.h>
#include <utils/jsonutils.h>
#include <utils/workmemoryaccount.h>
#include <virtualdevicedatatypes/configurationstate.h>
#include <virtualdevicedatatypes/variantutils.h>

#include <dorvalescene/core/boundsettings.h>
#include <dorvalemodelimport/modelimport.h>
#include <dorvalemodelimport/modelimportpool.h>

namespace qv {

// Holds the bounds on what input may cost, such as pixels, archive bytes, import helpers and
// memory, and keeps them following a ConfigurationState. A table, BoundEntries, ties each integer
// setting to its atomic field, default, upper bound and, for some, a function that passes the
// value on to a process-wide holder. InitSettings walks the table to register a listener per row;
// ClearSettings unbinds and puts the process-wide values back as they were. The getters read the
// stored values, and some work out a figure from the machine where 0 is stored.
struct InputLimits::Values {
    // The process-wide values a binding hands on, as they were before it.
    struct ProcessWideBounds {
        int64_t requestTextBytes = 0;
        size_t loggedTextBytes = 0;
        int64_t documentValues = 0;
        int64_t documentMemoryBytes = 0;
        int64_t workMemoryBytes = 0;

        static ProcessWideBounds Take() {
            // Filled by position, so the order here has to follow the order of the fields above; a
            // swap could compile and restore the wrong bound.
            return {sd::RequestTextBound::GetMaxBytes(), Logger::GetMaxQuotedBytes(),
                    JsonDocumentLimits::GetMaxValues(), JsonDocumentLimits::GetMaxMemoryBytes(),
                    WorkMemoryAccount::Process().GetLimitBytes()};
        }
        void Restore() const {
            sd::RequestTextBound::SetMaxBytes(requestTextBytes);
            Logger::SetMaxQuotedBytes(loggedTextBytes);
            JsonDocumentLimits::SetMaxValues(documentValues);
            JsonDocumentLimits::SetMaxMemoryBytes(documentMemoryBytes);
            WorkMemoryAccount::Process().SetLimitBytes(workMemoryBytes);
        }
    };

    // Null while no settings are bound, by which InitSettings and ClearSettings tell whether
    // before holds values to put back.
    BoundState bound{nullptr};
    std::atomic<int64_t> maxRoomElements{kDefaultMaxRoomElements};
    std::atomic<int64_t> maxImagePixels{kDefaultMaxImagePixels};
    std::atomic<int64_t> maxLoadTexturePixels{kDefaultMaxLoadTexturePixels};
    std::atomic<int64_t> maxArchiveBytes{kDefaultMaxArchiveBytes};
    std::atomic<int64_t> maxClientTextBytes{kDefaultMaxClientTextBytes};
    std::atomic<int64_t> maxLoggedTextBytes{kDefaultMaxLoggedTextBytes};
    std::atomic<int64_t> modelImportTimeoutMs{kDefaultModelImportTimeoutMs};
    std::atomic<int64_t> modelImportLoadTimeoutMs{kDefaultModelImportLoadTimeoutMs};
    std::atomic<int64_t> modelImportHelpers{kDefaultModelImportHelpers};
    std::atomic<int64_t> modelImportTotalMemoryBytes{kDefaultModelImportTotalMemoryBytes};
    std::atomic<int64_t> modelImportMaxMemoryBytes{kDefaultModelImportMaxMemoryBytes};
    std::atomic<int64_t> maxDocumentValues{kDefaultMaxDocumentValues};
    std::atomic<int64_t> maxDocumentMemoryBytes{kDefaultMaxDocumentMemoryBytes};
    std::atomic<int64_t> maxWorkMemoryBytes{kDefaultMaxWorkMemoryBytes};
    std::atomic<int64_t> maxViewMemoryBytes{kDefaultMaxViewMemoryBytes};
    Guarded<std::vector<std::string>> modelAssetFolders;
    // Taken by InitSettings, put back by ClearSettings; used by the thread
    // that binds and unbinds.
    ProcessWideBounds before;
};

int64_t InputLimits::ModelImportHelpersForAffinity() {
    // The processors this process may run on, which its affinity (a
    // container's, a taskset's) may make fewer than the machine has.
    int64_t processors = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        processors = CPU_COUNT(&allowed);
    }
    // Reached when the affinity call fails, for one where the kernel's mask is wider than
    // cpu_set_t. If sysconf fails as well, its -1 still ends as 2 helpers, the lower bound of
    // ModelImportHelpersFor.
    if (processors <= 0) {
        processors = sysconf(_SC_NPROCESSORS_ONLN);
    }
    return ModelImportHelpersFor(processors);
}

// Half the processors, but at least 2: 1 processor gives 2 helpers, and 12 give 6 unless
// kMaxHelpers is lower.
int64_t InputLimits::ModelImportHelpersFor(int64_t processors) {
    return std::clamp<int64_t>(processors / 2, 2, ModelImportPool::kMaxHelpers);
}

// Half the machine's memory, so 16 GiB gives 8 GiB unless the pool's bound is lower. The least is
// 1, so the result is positive even for 0 bytes.
int64_t InputLimits::ModelImportTotalMemoryBytesFor(int64_t machineBytes) {
    return std::clamp<int64_t>(machineBytes / 2, 1, ModelImportPool::kMaxMemoryBytes);
}

// An even share of the total: 8 GiB among 2 helpers is 4 GiB each. Clamping helpers to at least 1
// rules out a division by zero, and the outer max keeps a share that rounds down to 0 at 1 byte.
int64_t InputLimits::ModelImportMaxMemoryBytesFor(int64_t totalBytes, int64_t helpers) {
    return std::max<int64_t>(1, totalBytes / std::clamp<int64_t>(helpers, 1, ModelImportPool::kMaxHelpers));
}

int64_t InputLimits::MachineModelImportHelpers() {
    // Worked out once, at the first call, so a later change of the affinity is not seen; the
    // static's initialisation is thread-safe.
    static const int64_t helpers = ModelImportHelpersForAffinity();
    return helpers;
}

int64_t InputLimits::MachineModelImportTotalMemoryBytes() {
    static const int64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        // sysconf gives -1 where it has no answer, so both values are checked. The page count is
        // widened before it is multiplied, as the product can pass a 32-bit long.
        const long pageBytes = sysconf(_SC_PAGESIZE);
        // Without an answer: 2 GiB, what a small machine has to spare.
        return pages > 0 && pageBytes > 0 ? ModelImportTotalMemoryBytesFor(static_cast<int64_t>(pages) * pageBytes)
                                          : int64_t{2} << 30;
    }();
    return bytes;
}

InputLimits::InputLimits() : m_values(std::make_shared<Values>()) {}

InputLimits::~InputLimits() {
    ClearSettings();
}

// One row of the table. A new integer bound needs a field in Values and a row in BoundEntries;
// InitSettings and Bounds pick it up from there. A fallback of 0 means that the setting may be 0
// as well.
struct InputLimits::BoundEntry {
    const char* key;
    std::atomic<int64_t> Values::*field;
    int64_t fallback;
    void (*publish)(int64_t);  // null: nothing holds it besides
    // A value past it means nothing more (and overflows what it is
    // counted into): the bound is this then.
    int64_t most = INT64_MAX;
};

const std::vector<InputLimits::BoundEntry>& InputLimits::BoundEntries() {
    static const std::vector<BoundEntry> entries = {
        {kMaxRoomElementsKey, &Values::maxRoomElements, kDefaultMaxRoomElements, nullptr},
        {kMaxImagePixelsKey, &Values::maxImagePixels, kDefaultMaxImagePixels, nullptr},
        {kMaxLoadTexturePixelsKey, &Values::maxLoadTexturePixels, kDefaultMaxLoadTexturePixels, nullptr},
        {kMaxArchiveBytesKey, &Values::maxArchiveBytes, kDefaultMaxArchiveBytes, nullptr},
        {kMaxClientTextBytesKey, &Values::maxClientTextBytes, kDefaultMaxClientTextBytes,
         [](int64_t bytes) { sd::RequestTextBound::SetMaxBytes(bytes); }},
        {kMaxLoggedTextBytesKey, &Values::maxLoggedTextBytes, kDefaultMaxLoggedTextBytes,
         [](int64_t bytes) { Logger::SetMaxQuotedBytes(static_cast<size_t>(bytes)); }},
        {kModelImportTimeoutMsKey, &Values::modelImportTimeoutMs, kDefaultModelImportTimeoutMs, nullptr,
         ModelImportPool::kMaxTimeoutMs},
        {kModelImportLoadTimeoutMsKey, &Values::modelImportLoadTimeoutMs, kDefaultModelImportLoadTimeoutMs, nullptr,
         ModelImportPool::kMaxTimeoutMs},
        {kModelImportHelpersKey, &Values::modelImportHelpers, kDefaultModelImportHelpers, nullptr,
         ModelImportPool::kMaxHelpers},
        {kModelImportTotalMemoryBytesKey, &Values::modelImportTotalMemoryBytes, kDefaultModelImportTotalMemoryBytes,
         nullptr, ModelImportPool::kMaxMemoryBytes},
        {kModelImportMaxMemoryBytesKey, &Values::modelImportMaxMemoryBytes, kDefaultModelImportMaxMemoryBytes,
         nullptr, ModelImportPool::kMaxMemoryBytes},
        {kMaxDocumentValuesKey, &Values::maxDocumentValues, kDefaultMaxDocumentValues,
         [](int64_t values) { JsonDocumentLimits::SetMaxValues(values); }},
        {kMaxDocumentMemoryBytesKey, &Values::maxDocumentMemoryBytes, kDefaultMaxDocumentMemoryBytes,
         [](int64_t bytes) { JsonDocumentLimits::SetMaxMemoryBytes(bytes); }},
        {kMaxWorkMemoryBytesKey, &Values::maxWorkMemoryBytes, kDefaultMaxWorkMemoryBytes,
         [](int64_t bytes) { WorkMemoryAccount::Process().SetLimitBytes(bytes); }},
        {kMaxViewMemoryBytesKey, &Values::maxViewMemoryBytes, kDefaultMaxViewMemoryBytes, nullptr},
    };
    return entries;
}

// The table as callers may see it: key, default and upper bound, without the field and the publish
// function. Built once from BoundEntries, so the two cannot drift apart.
const std::vector<InputLimits::Bound>& InputLimits::Bounds() {
    static const std::vector<Bound> bounds = [] {
        std::vector<Bound> list;
        for (const BoundEntry& entry : BoundEntries()) {
            list.push_back(Bound{entry.key, entry.fallback, entry.most});
        }
        return list;
    }();
    return bounds;
}

void InputLimits::InitSettings(cfg::ConfigurationState* state) {
    if (state == nullptr) {
        ClearSettings();
        return;
    }
    // Only a first binding takes the old values. On a rebind the process-wide holders may already
    // carry bounds published from here, and taking those would lose the ones to restore.
    if (m_values->bound.load() == nullptr) {
        m_values->before = Values::ProcessWideBounds::Take();
    }
    m_values->bound.store(state);
    // Every bound is held for the user; publish hands the value on to what
    // holds for the whole process.
    for (const BoundEntry& entry : BoundEntries()) {
        state->HoldSetting(entry.key);
        ListenWhileBound<Values>(
            m_values, state, entry.key,
            [key = entry.key, field = entry.field, fallback = entry.fallback, publish = entry.publish,
             most = entry.most](Values& values, const cfg::Variant& value) {
                // With a default of 1000: 500 is taken, -5, 0 and a string are logged and give
                // 1000, and an unset value gives 1000 without a warning. With a default of 0, a
                // set 0 passes without a warning too.
                const bool usable = value.has_int_value() && value.int_value() > 0;
                // 0 asks for the default where the default is 0 (what the
                // machine gives).
                const bool asksDefault = fallback == 0 && value.has_int_value() && value.int_value() == 0;
                if (!usable && !asksDefault && value.value_case() != cfg::Variant::VALUE_NOT_SET) {
                    LOG_WARNING("%s is %s, not a positive integer; the bound is %lld", key,
                                cfg::VariantToString(value, true).c_str(), static_cast<long long>(fallback));
                }
                if (usable && value.int_value() > most) {
                    LOG_WARNING("%s is %lld, more than the most it may be; the bound is %lld", key,
                                static_cast<long long>(value.int_value()), static_cast<long long>(most));
                }
                const int64_t stored = usable ? std::min(value.int_value(), most) : fallback;
                (values.*field).store(stored);
                // Hands on the stored value, so a default of 0 goes out as 0 and not as the figure
                // a getter would work out for it.
                if (publish != nullptr) {
                    publish(stored);
                }
            });
    }
    state->HoldSetting(kModelAssetFoldersKey);
    ListenWhileBound<Values>(m_values, state, kModelAssetFoldersKey, [](Values& values, const cfg::Variant& value) {
        // Accepts a list, or a single string for one folder. An unset value or another type leaves
        // this empty, and the store below then clears the folders named before.
        std::vector<std::string> named;
        if (value.has_string_list()) {
            named.assign(value.string_list().values().begin(), value.string_list().values().end());
        } else if (value.has_string_value()) {
            named.push_back(value.string_value());
        } else if (value.value_case() != cfg::Variant::VALUE_NOT_SET) {
            LOG_WARNING("%s is %s, not a list of folders; no folder is added to the models' asset packs",
                        kModelAssetFoldersKey, cfg::VariantToString(value, true).c_str());
        }
        // Each folder that adds nothing to a model's pack says so now, by the
        // rule the packs are opened by: one that can be no pack is left out.
        std::vector<std::string> folders;
        for (const std::string& folder : named) {
            // A relative folder would depend on the working directory, so it is dropped before
            // WhyNoAssetFolder or GetFullPath sees it.
            if (folder.empty() || folder[0] != '/') {
                LOG_WARNING("%s names \"%s\", not an absolute folder; it is left out", kModelAssetFoldersKey,
                            folder.c_str());
                continue;
            }
            bool leftOut = false;
            // Gives two answers: a reason is logged whether or not the folder is kept, and leftOut
            // alone decides if it is. A folder can thus be warned about and still be stored.
            const std::string why = ModelImport::WhyNoAssetFolder(folder, leftOut);
            if (!why.empty()) {
                LOG_WARNING("%s names \"%s\", which %s", kModelAssetFoldersKey, folder.c_str(), why.c_str());
            }
            if (!leftOut) {
                folders.push_back(GetFullPath(folder));
            }
        }
        values.modelAssetFolders.Store(folders);
    });
}

void InputLimits::ClearSettings() {
    // The exchange lets only the call that really unbinds restore, so a second call, such as the
    // destructor's, does nothing. This object's own bounds keep their last values.
    if (m_values->bound.exchange(nullptr) != nullptr) {
        m_values->before.Restore();
    }
}

int64_t InputLimits::GetMaxRoomElements() const {
    return m_values->maxRoomElements.load();
}

int64_t InputLimits::GetMaxImagePixels() const {
    return m_values->maxImagePixels.load();
}

int64_t InputLimits::GetMaxLoadTexturePixels() const {
    return m_values->maxLoadTexturePixels.load();
}

int64_t InputLimits::GetMaxArchiveBytes() const {
    return m_values->maxArchiveBytes.load();
}

int64_t InputLimits::GetMaxClientTextBytes() const {
    return m_values->maxClientTextBytes.load();
}

int64_t InputLimits::GetMaxLoggedTextBytes() const {
    return m_values->maxLoggedTextBytes.load();
}

int64_t InputLimits::GetModelImportTimeoutMs() const {
    return m_values->modelImportTimeoutMs.load();
}

int64_t InputLimits::GetModelImportLoadTimeoutMs() const {
    return m_values->modelImportLoadTimeoutMs.load();
}

// A stored 0 means the machine decides: the affinity figure, at least 2, is given instead.
int64_t InputLimits::GetModelImportHelpers() const {
    const int64_t helpers = m_values->modelImportHelpers.load();
    return helpers > 0 ? helpers : MachineModelImportHelpers();
}

int64_t InputLimits::GetModelImportTotalMemoryBytes() const {
    const int64_t bytes = m_values->modelImportTotalMemoryBytes.load();
    return bytes > 0 ? bytes : MachineModelImportTotalMemoryBytes();
}

// With 0 stored, the share follows the resolved total and helpers, so a change to either setting
// changes it too: 8 GiB and 2 helpers give 4 GiB.
int64_t InputLimits::GetModelImportMaxMemoryBytes() const {
    const int64_t bytes = m_values->modelImportMaxMemoryBytes.load();
    // The total's share of each of the helpers the loads share: the pool
    // gives those it adds for owners that wait a smaller share of their own.
    return bytes > 0 ? bytes : ModelImportMaxMemoryBytesFor(GetModelImportTotalMemoryBytes(), GetModelImportHelpers());
}

// Built from the getters and not the raw fields, so the zeros are already resolved. The reads are
// separate: a setting that changes meanwhile can leave old and new values side by side.
ModelImportSettings InputLimits::GetModelImportSettings() const {
    ModelImportSettings settings;
    settings.helpers = GetModelImportHelpers();
    settings.totalMemoryBytes = GetModelImportTotalMemoryBytes();
    settings.helperMemoryBytes = GetModelImportMaxMemoryBytes();
    settings.timeoutMs = GetModelImportTimeoutMs();
    settings.loadTimeoutMs = GetModelImportLoadTimeoutMs();
    settings.maxElements = GetMaxRoomElements();
    settings.maxImagePixels = GetMaxImagePixels();
    settings.assetFolders = GetModelAssetFolders();
    return settings;
}

std::vector<std::string> InputLimits::GetModelAssetFolders() const {
    return m_values->modelAssetFolders.Load();
}

int64_t InputLimits::GetMaxDocumentValues() const {
    return m_values->maxDocumentValues.load();
}

int64_t InputLimits::GetMaxDocumentMemoryBytes() const {
    return m_values->maxDocumentMemoryBytes.load();
}

// A stored 0 falls back to the account's own machine limit, not to one worked out here.
int64_t InputLimits::GetMaxWorkMemoryBytes() const {
    const int64_t bytes = m_values->maxWorkMemoryBytes.load();
    return bytes > 0 ? bytes : WorkMemoryAccount::MachineLimitBytes();
}

int64_t InputLimits::GetMaxViewMemoryBytes() const {
    return m_values->maxViewMemoryBytes.load();
}

}  // namespace qv
