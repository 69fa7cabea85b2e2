/*
 * Lists a directory with opendir and readdir and sorts each entry into a regular file, a directory
 * or anything else, using lstat so that a symbolic link is never followed; only FileSystemOf uses
 * stat and follows links. ForEachDirectoryEntry trusts the type the listing reports and falls back
 * to KindOf's lstat only when the file system leaves that type unknown.
 */
#include "platform/directory.h"

#include <dirent.h>
#include <sys/stat.h>

namespace orvex {

namespace {

EntryKind KindOf(const std::string& dir, const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG: return EntryKind::File;
        case DT_DIR: return EntryKind::Directory;
        case DT_UNKNOWN: break;
        default: return EntryKind::Other;
    }
    // The path is joined with exactly one slash between dir and name, so "/tmp/" and "/tmp" with
    // "x" both give "/tmp/x".
    std::string full_path = dir;
    if (full_path.empty() || full_path.back() != '/') full_path.push_back('/');
    full_path += entry.d_name;
    struct stat st {};
    if (::lstat(full_path.c_str(), &st) != 0) return EntryKind::Other;
    return S_ISREG(st.st_mode) ? EntryKind::File : S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

}  // namespace

bool ForEachDirectoryEntry(const std::string& dir, const std::function<void(const char* name, EntryKind kind)>& visit) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return false;
    // The guard closes the handle on every way out, an exception thrown by visit included.
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{handle};
    while (const dirent* entry = ::readdir(handle)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        visit(name, KindOf(dir, *entry));
    }
    return true;
}

std::optional<EntryKind> EntryKindAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return S_ISREG(st.st_mode) ? EntryKind::File : S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

std::optional<uint64_t> FileSystemOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_dev);
}

}  // namespace orvex
