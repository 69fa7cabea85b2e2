/*
 * Walks a directory tree for Glob and Grep with an explicit stack instead of recursion, resolves a
 * path text to a search root, and names a single-file root. Each regular file goes to a callback
 * with a UTF-8-valid relative path. A hook runs before every entry, so a caller can stop the walk
 * by throwing.
 */
#include "tools/glob_pattern.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/glob_regex.h"
#include "platform/directory.h"
#include "tools/file_access.h"

namespace orvex {

namespace {

// Kernel pseudo file systems: endless or blocking files, and loops.
bool IsPseudoFileSystem(const std::string& dir) {
    for (std::string_view root : {"/proc", "/sys", "/dev"}) {
        // The prefix must end there or be followed by '/': "/proc" and "/proc/1" are skipped, but
        // "/processes" is not.
        if (dir.compare(0, root.size(), root) == 0 &&
            (dir.size() == root.size() || dir[root.size()] == '/')) {
            return true;
        }
    }
    return false;
}

std::string JoinPath(const std::string& dir, const char* name) {
    std::string out = dir;
    // Both "a" and "a/" give "a/name"; an empty dir gives "/name".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

}  // namespace

void walk_directory(const std::filesystem::path& start, bool descend, const std::function<void()>& before_entry,
                    const std::function<void(const std::string&, const std::string&)>& visit) {
    struct PendingDir {
        std::string full_path;
        std::string relative_prefix;  // "" or "a/b/"
    };
    std::vector<PendingDir> stack;
    stack.push_back({start.string(), ""});
    while (!stack.empty()) {
        // Directories are taken last in, first out, so files arrive in no sorted order; the
        // callers sort what they keep.
        PendingDir dir = std::move(stack.back());
        stack.pop_back();
        if (IsPseudoFileSystem(dir.full_path)) continue;
        ForEachDirectoryEntry(dir.full_path, [&](const char* name, EntryKind kind) {
            before_entry();
            if (kind == EntryKind::File) {
                visit(JoinPath(dir.full_path, name), dir.relative_prefix + file_access::sanitize_utf8(name));
            } else if (kind == EntryKind::Directory && descend) {
                stack.push_back({JoinPath(dir.full_path, name), dir.relative_prefix + file_access::sanitize_utf8(name) + "/"});
            }
        });
    }
}

SearchRoot resolve_search_root(const std::string& path_text, file_access::FileQueryErrors errors) {
    SearchRoot root{file_access::resolve_tool_path(path_text, errors), false};
    const std::filesystem::file_status status = file_access::query_file_status(root.path, errors);
    if (status.type() == std::filesystem::file_type::not_found) {
        throw std::runtime_error("Search path not found: " + path_text);
    }
    // A root that exists but is not a regular file, such as a directory, is walked as a directory.
    root.is_file = status.type() == std::filesystem::file_type::regular;
    return root;
}

std::string root_file_relative_path(const std::filesystem::path& file) {
    return file_access::sanitize_utf8(file.filename().string());
}

}  // namespace orvex
