// The test build of the model-import helper (dorvale-modelimport-probe):
// model files of certain names make it misbehave on purpose, so that tests
// meet every way a helper can fail without hunting for files that make the
// importer do so. Never part of the server's own helper.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <logging/osservices.h>

namespace qv::modelimporthelper {

// By the model file's name, before its import (the sandbox is in force):
//   probe-hang*          never ends
//   probe-crash*         ends by SIGSEGV
//   probe-slow-<ms>*     waits ms, then imports
//   probe-forbid-<call>* makes a call the sandbox forbids: socket, exec,
//                        write (opens a file for writing), fork, kill (its
//                        parent), ptrace, execmem (executable memory)
// Any other name imports as the real helper does.
inline void Probe(const std::string& path) {
    const std::string name = GetFileName(path);
    auto startsWith = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (startsWith("probe-hang")) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    if (startsWith("probe-crash")) {
        raise(SIGSEGV);
    }
    if (startsWith("probe-slow-")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(name.c_str() + 11)));
        return;
    }
    if (!startsWith("probe-forbid-")) {
        return;
    }
    const std::string call = name.substr(13, name.find('.') - 13);
    if (call == "socket") {
        socket(AF_INET, SOCK_STREAM, 0);
    } else if (call == "exec") {
        char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
        execv("/bin/true", arguments);
    } else if (call == "write") {
        open((path + ".written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    } else if (call == "fork") {
        fork();
    } else if (call == "kill") {
        kill(getppid(), SIGCONT);
    } else if (call == "ptrace") {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    } else if (call == "execmem") {
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
}

}  // namespace qv::modelimporthelper
