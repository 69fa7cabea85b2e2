// Pieces Glob and Grep share: glob patterns (core/glob_regex.h), the walk
// over a directory tree, and the relative paths found files are known by.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/glob_regex.h"
#include "tools/file_access.h"

namespace orvex {

// Visits every regular file below `start` (its own entries only unless
// `descend`). Entries are looked at without following links: symbolic links
// and special files are neither visited nor entered, and /proc, /sys and /dev
// are never listed. Directories that cannot be listed are skipped.
// `before_entry` runs before each entry (it may throw to stop the walk);
// `visit` gets the file's full path and its path relative to `start`
// ("dir/name", with names that are not UTF-8 made valid).
void walk_directory(const std::filesystem::path& start, bool descend, const std::function<void()>& before_entry,
                    const std::function<void(const std::string& full_path, const std::string& relative_path)>& visit);

// The resolved search root of Glob and Grep, and whether it is a regular file
// (searched alone; its directory is then the base). Fails with
// "Search path not found: " + path text when it is missing or, with
// AsNotFound, when its status cannot be read (Throw raises the file-system
// library's error then).
struct SearchRoot {
    std::filesystem::path path;
    bool is_file = false;
};
SearchRoot resolve_search_root(const std::string& path_text,
                               file_access::FileQueryErrors errors = file_access::FileQueryErrors::AsNotFound);

// The name a single-file search root is reported by (its last component).
std::string root_file_relative_path(const std::filesystem::path& file);

}  // namespace orvex
