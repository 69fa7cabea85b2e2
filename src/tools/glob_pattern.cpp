#include "tools/glob_pattern.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/directory.h"
#include "tools/file_access.h"

namespace orvex {

namespace {

bool IsOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The index of the brace that closes the one at `open`, or npos.
size_t MatchingBrace(std::string_view pattern, size_t open) {
    int depth = 0;
    for (size_t i = open; i < pattern.size(); ++i) {
        if (pattern[i] == '{') {
            ++depth;
        } else if (pattern[i] == '}' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Kernel pseudo file systems: endless or blocking files, and loops.
bool IsPseudoFileSystem(const std::string& dir) {
    for (std::string_view root : {"/proc", "/sys", "/dev"}) {
        if (dir.compare(0, root.size(), root) == 0 &&
            (dir.size() == root.size() || dir[root.size()] == '/')) {
            return true;
        }
    }
    return false;
}

std::string JoinPath(const std::string& dir, const char* name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

}  // namespace

std::string glob_to_regex(std::string_view pattern) {
    std::string out = "^";
    const size_t n = pattern.size();
    size_t i = 0;
    while (i < n) {
        const char c = pattern[i];
        if (c == '*') {
            const bool double_star = i + 1 < n && pattern[i + 1] == '*' && (i == 0 || pattern[i - 1] == '/');
            if (double_star && i + 2 < n && pattern[i + 2] == '/') {
                out += "(.*/)?";
                i += 3;
                continue;
            }
            if (double_star && i + 2 == n) {
                out += "(.*)?";
                i += 2;
                continue;
            }
            out += ".*";
            ++i;
        } else if (c == '?') {
            out += '.';
            ++i;
        } else if (c == '[') {
            const size_t close = pattern.find(']', i + 1);
            if (close == std::string_view::npos) {
                out += "\\[";
                ++i;
                continue;
            }
            std::string_view body = pattern.substr(i + 1, close - i - 1);
            out += '[';
            if (!body.empty() && (body[0] == '!' || body[0] == '^')) {
                out += '^';
                body.remove_prefix(1);
            }
            for (const char b : body) {
                if (b == '\\' || b == '[') out += '\\';
                out += b;
            }
            out += ']';
            i = close + 1;
        } else if (c == '{') {
            const size_t close = MatchingBrace(pattern, i);
            if (close == std::string_view::npos) {
                out += "\\{";
                ++i;
                continue;
            }
            out += '(';
            for (size_t j = i + 1; j < close; ++j) {
                const char b = pattern[j];
                if (b == ' ' || b == '\t') continue;
                if (b == ',') {
                    out += '|';
                    continue;
                }
                if (IsOneOf(b, "$()*+.?[\\]^{|}")) out += '\\';
                out += b;
            }
            out += ')';
            i = close + 1;
        } else {
            if (IsOneOf(c, "$()+.\\]^|}")) out += '\\';
            out += c;
            ++i;
        }
    }
    out += '$';
    return out;
}

void walk_directory(const std::filesystem::path& start, bool descend, const std::function<void()>& before_entry,
                    const std::function<void(const std::string&, const std::string&)>& visit) {
    struct PendingDir {
        std::string full_path;
        std::string relative_prefix;  // "" or "a/b/"
    };
    std::vector<PendingDir> stack;
    stack.push_back({start.string(), ""});
    while (!stack.empty()) {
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
    root.is_file = status.type() == std::filesystem::file_type::regular;
    return root;
}

std::string root_file_relative_path(const std::filesystem::path& file) {
    return file_access::sanitize_utf8(file.filename().string());
}

}  // namespace orvex
