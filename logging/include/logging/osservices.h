// The OS services the logger itself stands on: the user's directories, path
// text, shared opening and whole-file locks. <utils/osutils.h> offers them with
// the rest of the OS utilities; code outside logging includes that header.
//
// Paths are narrow strings. Both '/' and '\\' are read as separators; a
// directory path ends in a separator; the separator added here is '/'.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qv {

constexpr char kPathSeparator = '/';

// Safe from any thread; cached after the first successful call.
std::string GetExecutablePath();
std::string GetExecutableName();
// USERPROFILE, else HOME, else the current directory; cached.
std::string GetHomeDirectory();
// Home + ".config/qvhvx/", created with mode 0700; not cached on failure.
std::string GetUserConfigDirectory();
// Where GetUserConfigDirectory() puts the folder, worked out without making
// it: for paths named before anything is written there.
std::string GetUserConfigDirectoryPath();
std::string GetCurrentWorkingDirectory();

// Path text.
bool IsAbsolutePath(const std::string& path);
std::string EnsureTrailingSeparator(const std::string& path);
std::string GetDirectoryName(const std::string& path);
std::string GetFileName(const std::string& path);
std::string GetFullPath(const std::string& path);
// GetFullPath without a trailing separator ("/" for the root): a folder's
// name as it is compared and shown.
std::string GetFullFolderPath(const std::string& path);

// Files and directories.
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool MakeDirectory(const std::string& path);
std::vector<std::string> ListDirectory(const std::string& directory);

// Open files. Locks are flock() locks on the open file description: two
// streams opened separately exclude each other, a descriptor inherited through
// fork() shares its parent's lock.
FILE* OpenSharedFile(const std::string& path, const char* mode);
// Exclusive whole-file lock; INT64_MAX waits without limit, 0 tries once.
// timedOut (may be null) is set only when the deadline passed.
bool LockOpenFile(FILE* file, int64_t timeoutSeconds, bool* timedOut = nullptr);
bool UnlockOpenFile(FILE* file);
// Flushes the stream, cuts the file at size and leaves the stream there.
bool TruncateFile(FILE* file, uint64_t size);

std::string GetSystemErrorText(int code);
uint32_t GetCurrentPid();

}  // namespace qv
