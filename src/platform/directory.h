// Listing one directory without following links.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvex {

enum class EntryKind { File, Directory, Other };

// Calls visit(name, kind) for every entry of `dir` but "." and "..", in the
// order the system lists them. `kind` comes from the listing, or from the
// entry itself (not what a link points to) when the listing does not say; a
// link, a special file or an entry that vanished meanwhile is Other. A read
// error ends the listing as its end does. False when `dir` cannot be opened.
// An exception from `visit` passes on (the directory is closed).
bool ForEachDirectoryEntry(const std::string& dir, const std::function<void(const char* name, EntryKind kind)>& visit);

// What `path` itself is, a link at its end not followed (a link or a
// special file is Other); nullopt when nothing is there or it cannot be
// looked at.
std::optional<EntryKind> EntryKindAt(const std::string& path);

// The file system `path` (links followed) lies on, as stat's device number;
// nullopt when it cannot be looked at.
std::optional<uint64_t> FileSystemOf(const std::string& path);

}  // namespace orvex
