// Test helpers for model imports: a pool of the test's own bounds, and the
// helper programs the tests start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <dorvalescene/resources/modelimportpool.h>

namespace qv::test {

struct ImportPoolBounds {
    int64_t helpers = 2;
    int64_t timeoutMs = 600000;
    int64_t loadTimeoutMs = 1200000;
    int64_t helperMemoryBytes = int64_t{2} << 30;
    int64_t totalMemoryBytes = int64_t{8} << 30;
    int64_t maxElements = 20000;
    // Empty: the helper the server finds; else every file goes to this one.
    std::string helperPath;
};

inline std::shared_ptr<ModelImportPool> MakeImportPool(const ImportPoolBounds& bounds) {
    auto pool = ModelImportPool::Create([bounds] {
        ModelImportSettings settings;
        settings.helpers = bounds.helpers;
        settings.timeoutMs = bounds.timeoutMs;
        settings.loadTimeoutMs = bounds.loadTimeoutMs;
        settings.helperMemoryBytes = bounds.helperMemoryBytes;
        settings.totalMemoryBytes = bounds.totalMemoryBytes;
        settings.maxElements = bounds.maxElements;
        return settings;
    });
    if (!bounds.helperPath.empty()) {
        pool->SetHelperPath(bounds.helperPath);
    }
    return pool;
}

// The helper built for tests: files named "probe-..." make it hang, crash or
// make calls its sandbox forbids (the helper's probe.h).
inline std::string ProbeHelperPath() {
    return QV_MODEL_IMPORT_PROBE_PATH;
}

}  // namespace qv::test
