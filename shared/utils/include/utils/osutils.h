// Directories of the installation and the user, path text, files, system
// information and thread names. Free functions; none throws.
//
// Paths are narrow strings. Both '/' and '\\' are read as separators; a
// directory path ends in a separator; the separator added here is '/'.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace qv {

constexpr char kPathSeparator = '/';

// Installation and user directories.
std::string GetExecutablePath();
std::string GetExecutableDirectory();
std::string GetExecutableName();
// QV_HVX_DATA, else "data/" beside the executable, else in its parent, else
// the relative "data/".
std::string GetDataPath();
std::string GetTestDataPath();
bool HasTestDataPath();
// USERPROFILE, else HOME, else the current directory; cached.
std::string GetHomeDirectory();
// Home + ".config/qvhvx/", created with mode 0700; not cached on failure.
std::string GetUserConfigDirectory();
std::string GetCurrentWorkingDirectory();
std::vector<std::string> GetExecutableSearchPaths();
std::string FindExecutableOnPath(const std::string& name);
bool FindFileOnPaths(const std::vector<std::string>& paths, const std::string& name, bool executable,
                     std::string& found);

// Path text.
bool IsAbsolutePath(const std::string& path);
std::string EnsureTrailingSeparator(const std::string& path);
std::string GetDirectoryName(const std::string& path);
std::string GetFileName(const std::string& path);
std::string RemoveFileExtension(const std::string& path);
std::string AddExtensionIfMissing(const std::string& path, const std::string& extension);
std::string GetFullPath(const std::string& path);
// The path relative to base ("../" per level up); "" when they share no root.
std::string GetRelativePath(const std::string& base, const std::string& path);

// Files and directories.
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool MakeDirectory(const std::string& path);
std::vector<std::string> ListDirectory(const std::string& directory);
bool RemoveFile(const std::string& path);
bool RemoveEmptyDirectory(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
// Never follows a symbolic link: links are removed, not descended into.
bool RemoveDirectoryRecursive(const std::string& path, std::ostream& errors);
bool IsSymbolicLink(const std::string& path);
bool GetFreeDiskSpace(const std::string& path, uint64_t& bytes);

// Open files.
FILE* OpenSharedFile(const std::string& path, const char* mode);
// Exclusive whole-file lock; INT64_MAX waits without limit, 0 tries once.
bool LockOpenFile(FILE* file, int64_t timeoutSeconds, bool* timedOut = nullptr);
bool UnlockOpenFile(FILE* file);
bool TruncateFile(FILE* file, uint64_t size);

// System information.
std::string GetSystemErrorText(int code);
int GetLastSocketError();
uint32_t GetCurrentPid();
std::string GetOSName();
bool GetOSVersion(int& major, int& minor);
uint64_t GetPageSize();
uint64_t RoundUpToPageSize(uint64_t size);
std::vector<std::string> GetSharedLibraryExtensions();
std::string GetStackTrace();
bool IsConsoleInputAvailable();

// Threads.
void SetCurrentThreadName(const std::string& name);
std::string GetCurrentThreadName();
void PrepareCurrentThread(void* context);

}  // namespace qv
