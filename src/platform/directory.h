// Listing one directory without following links.
#pragma once

#include <functional>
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

}  // namespace orvex
