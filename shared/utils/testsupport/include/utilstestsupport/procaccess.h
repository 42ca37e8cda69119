// What another process of the same user without capabilities (a
// model-import helper, say) can open of a process through /proc: for tests
// of processes that make themselves not dumpable.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

// How many of the entries "environ" and "mem" of process pid a child of this
// process, with every capability dropped, can open for reading: 0 or 2 as
// pid is not dumpable or is; -1 when the child could not be made or drop its
// capabilities. A process started by root must itself hold no capability for
// the answer to mean anything (a process without them may read none of one
// that has them, dumpable or not). Any thread; the child makes system calls
// only.
inline int OpenableThroughProc(uint32_t pid) {
    const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    const pid_t child = fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capset, &header, none) != 0) {
            _exit(100);
        }
        int opened = 0;
        for (const std::string* entry : {&environ, &mem}) {
            const int fd = open(entry->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ++opened;
                close(fd);
            }
        }
        _exit(opened);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 2) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The command that starts a program without capabilities (effective,
// permitted, inheritable, ambient and bounding) when this process is root's;
// empty otherwise, where the program holds none anyway.
inline std::vector<std::string> WithoutCapabilitiesLauncher() {
    if (geteuid() != 0) {
        return {};
    }
    return {"setpriv", "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all", "--"};
}

}  // namespace qv::test
