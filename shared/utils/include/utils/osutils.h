// Directories of the installation and the user, path text, files, system
// information and thread names. Free functions; none throws. The services the
// logger itself needs (user directories, path text, shared opening and file
// locks) live in <logging/osservices.h> and come with this header.
//
// Paths are narrow strings. Both '/' and '\\' are read as separators; a
// directory path ends in a separator; the separator added here is '/'.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <logging/osservices.h>

namespace qv {

// Installation and user directories.
std::string GetExecutableDirectory();
// QV_HVX_DATA, else "data/" beside the executable, else in its parent, else
// the relative "data/".
std::string GetDataPath();
std::string GetTestDataPath();
bool HasTestDataPath();
std::vector<std::string> GetExecutableSearchPaths();
std::string FindExecutableOnPath(const std::string& name);
bool FindFileOnPaths(const std::vector<std::string>& paths, const std::string& name, bool executable,
                     std::string& found);

// Path text.
std::string RemoveFileExtension(const std::string& path);
std::string AddExtensionIfMissing(const std::string& path, const std::string& extension);
// The path relative to base ("../" per level up); "" when they share no root.
std::string GetRelativePath(const std::string& base, const std::string& path);

// Files and directories.
bool RemoveFile(const std::string& path);
bool RemoveEmptyDirectory(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
// Never follows a symbolic link: links are removed, not descended into.
bool RemoveDirectoryRecursive(const std::string& path, std::ostream& errors);
bool IsSymbolicLink(const std::string& path);
bool GetFreeDiskSpace(const std::string& path, uint64_t& bytes);

// System information.
int GetLastSocketError();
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
