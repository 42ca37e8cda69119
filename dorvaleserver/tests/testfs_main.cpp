// dorvale-testfs: a read-only file system of the regular files of one folder,
// read into memory at its start and served through FUSE, for the end-to-end
// test of a model on a mount that stops answering: the test stops this
// process (SIGSTOP), and every look-up on the mount then waits, as on a hung
// network mount, until it is continued or the mount is torn down.
//
//   dorvale-testfs <source folder> <mount point>
//
// Prints "mounted" on standard output once the mount is in place; unmounts
// and ends on SIGTERM. Exit status 1 when it cannot mount (no /dev/fuse, no
// right to mount here), 2 for bad arguments or an unreadable folder.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// The served files, by name ("/name"); set before the mount, read-only
// afterwards (the loop runs on one thread).
std::map<std::string, std::string> g_files;

void* Init(fuse_conn_info* /*connection*/, fuse_config* config) {
    // Nothing cached: every look-up asks this process, so a stopped one
    // holds each.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->kernel_cache = 0;
    return nullptr;
}

int GetAttributes(const char* path, struct stat* info, fuse_file_info* /*file*/) {
    std::memset(info, 0, sizeof(*info));
    info->st_uid = getuid();
    info->st_gid = getgid();
    if (std::strcmp(path, "/") == 0) {
        info->st_mode = S_IFDIR | 0755;
        info->st_nlink = 2;
        return 0;
    }
    const auto found = g_files.find(path);
    if (found == g_files.end()) {
        return -ENOENT;
    }
    info->st_mode = S_IFREG | 0644;
    info->st_nlink = 1;
    info->st_size = static_cast<off_t>(found->second.size());
    return 0;
}

int ReadFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* /*file*/,
               fuse_readdir_flags /*flags*/) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, bytes] : g_files) {
        fill(buffer, name.c_str() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int Open(const char* path, fuse_file_info* file) {
    if (g_files.count(path) == 0) {
        return -ENOENT;
    }
    return (file->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* /*file*/) {
    const auto found = g_files.find(path);
    if (found == g_files.end()) {
        return -ENOENT;
    }
    const std::string& bytes = found->second;
    if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) {
        return 0;
    }
    const size_t count = std::min(size, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, count);
    return static_cast<int>(count);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <source folder> <mount point>\n", argc > 0 ? argv[0] : "dorvale-testfs");
        return 2;
    }
    DIR* folder = opendir(argv[1]);
    if (folder == nullptr) {
        std::perror("dorvale-testfs: opendir");
        return 2;
    }
    for (dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        const std::string path = std::string(argv[1]) + "/" + entry->d_name;
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        g_files["/" + std::string(entry->d_name)] = bytes.str();
    }
    closedir(folder);

    fuse_operations operations{};
    operations.init = Init;
    operations.getattr = GetAttributes;
    operations.readdir = ReadFolder;
    operations.open = Open;
    operations.read = Read;
    char* arguments[] = {argv[0]};
    // fuse_new may add arguments of its own, which it allocates: freed with
    // them on every way out.
    fuse_args args = FUSE_ARGS_INIT(1, arguments);
    fuse* fs = fuse_new(&args, &operations, sizeof(operations), nullptr);
    if (fs == nullptr) {
        fuse_opt_free_args(&args);
        return 1;
    }
    if (fuse_mount(fs, argv[2]) != 0) {
        fuse_destroy(fs);
        fuse_opt_free_args(&args);
        return 1;
    }
    fuse_session* session = fuse_get_session(fs);
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_unmount(fs);
        fuse_destroy(fs);
        fuse_opt_free_args(&args);
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    const int looped = fuse_loop(fs);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&args);
    return looped == 0 ? 0 : 1;
}
