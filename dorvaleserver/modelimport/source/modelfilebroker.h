// ModelFileBroker: the files a model names outside its folders, opened and
// checked by the server for the helper that imports it, one by one.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include <systemcalls/owneddescriptor.h>

#include "openedmodel.h"

namespace qv {

// A helper's confinement refuses a file outside the model's folders; the
// helper asks for it (modelstream::EncodeAsk) and Grant answers. The path is
// resolved once, here: below a folder of model when it begins with that
// folder's name (relative to the folder's descriptor, as the helper would
// have opened it), else as it is. Every check is made on the opened
// descriptor, never on the path: a regular file, not on a file system of
// the kernel's (proc, sysfs, devpts, cgroup, debugfs, tracefs, securityfs,
// bpf, configfs, pstore, efivarfs, mqueue and the like), at most
// kMaxModelFileBytes (the bound the helper holds every file a model names
// to), readable by the server's user, not of the system or the user's
// configuration (its real path, from /proc/self/fd, lies in none of /etc,
// /proc, /sys, /dev, /run, and in no hidden folder below the home folder,
// but for a room folder the server unpacked below ~/.config/qvhvx/<room>/,
// which a model lying in that same folder may read), and of a kind a model
// names (by its extension: an image the decoder reads, a material library,
// a buffer, a model). At most modelstream::kMaxAsks are answered per
// import. A file not granted gets one warning line that names it, says why
// and what to do: "Model <model> names <file>, which is not read: <why>;
// <what to do>".
//
// One per import, on its worker's thread.
class ModelFileBroker {
public:
    // modelPath names the model in the lines.
    ModelFileBroker(const importpool::OpenedModel& model, std::string modelPath);

    // The file asked for, opened for reading; empty when it is not granted
    // (said in its line, once per file).
    OwnedDescriptor Grant(const std::string& asked);

    size_t Asks() const { return m_asks; }

private:
    // Opens asked; empty with why and what to do when refused.
    OwnedDescriptor Open(const std::string& asked, std::string& why, std::string& todo);

    const importpool::OpenedModel& m_model;
    const std::string m_modelPath;
    size_t m_asks = 0;
    std::set<std::string> m_said;
};

}  // namespace qv
