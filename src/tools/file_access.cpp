/*
 * Implements the file layer shared by the file tools. It resolves path text, taking the gate's
 * judged target where one exists. It reads and atomically replaces files through a directory
 * descriptor opened without following links, and it splits, joins, escapes and displays text.
 * Reads loop over kChunkSize pieces, and writes hand ReplaceFileAt a temporary-name generator and
 * a chunked writer; both check for a stop between chunks. Failures become either runtime_error
 * messages or std::filesystem::filesystem_error, depending on FileQueryErrors. A write is expected
 * to take its path from judged_tool_target and to call confirm_followed_links first.
 */
#include "tools/file_access.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/text_encoding.h"
#include "core/utils.h"
#include "platform/fd_io.h"
#include "platform/file.h"
#include "gate/risk_classifier.h"

namespace orvex::file_access {

namespace fs = std::filesystem;

namespace {

// A name for the temporary file beside `name`, in the same folder.
std::string TempNameFor(const std::string& name) {
    // Steady-clock nanoseconds in hex give names like "notes.txt.orvex.tmp.1a2b3c". A 64-bit value
    // needs at most 16 hex digits, so 32 bytes hold it with the terminator.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(ticks));
    return name + ".orvex.tmp." + hex;
}

// Shared by every no-follow walk that hits a link, so all such failures carry the same prefix that
// callers can recognise.
[[noreturn]] void ThrowLinkOnTheWay(const fs::path& path) {
    throw std::runtime_error(std::string(kLinkOnTheWayMessage) + path.string());
}

void CheckCurrentDirectory(const std::string& path_text, FileQueryErrors errors) {
    // With AsNotFound, or for empty or absolute text, nothing is checked here.
    if (errors == FileQueryErrors::Throw && !path_text.empty() && fs::path(path_text).is_relative()) {
        (void)fs::current_path();  // throws where the relative path could not be made absolute
    }
}

}  // namespace

// This overload never performs the current-directory check.
fs::path resolve_tool_path(const std::string& path_text) { return resolve_tool_target_path(path_text); }

fs::path resolve_tool_path(const std::string& path_text, FileQueryErrors errors) {
    CheckCurrentDirectory(path_text, errors);
    return resolve_tool_target_path(path_text);
}

ResolvedToolTarget judged_tool_target(const ToolRegistry::ToolContext& context, const std::string& path_text,
                                      FileQueryErrors errors) {
    CheckCurrentDirectory(path_text, errors);
    ResolvedToolTarget target;
    // No judged map means the call did not come through the gate, so the text is resolved once
    // here. Otherwise the lookup uses the raw text, so "a/b" and "./a/b" are different keys.
    if (!context.judged_paths) {
        target = resolve_tool_target(path_text);
    } else {
        const auto judged = context.judged_paths->find(path_text);
        if (judged == context.judged_paths->end()) {
            throw std::runtime_error("Tool execution denied: path was not checked: " + path_text);
        }
        target = judged->second;
    }
    // Any walk result other than Reached fails. With Throw, the error mimics the file-system
    // library's status error for ELOOP.
    if (target.walk != LinkWalk::Reached) {
        if (errors == FileQueryErrors::Throw) {
            throw fs::filesystem_error("status", target.path, std::error_code(ELOOP, std::generic_category()));
        }
        throw std::runtime_error(link_walk_error(target, path_text));
    }
    return target;
}

void confirm_followed_links(const ResolvedToolTarget& target) {
    for (const FollowedLink& link : target.links) {
        // Each link's folder is reopened without following links and the link is reread. A missing
        // folder, a path with no filename, a failed read (nonzero result) or changed link text all
        // throw.
        const UniqueFd dir = OpenDirectoryNoFollow(link.at.parent_path(), false);
        std::string text;
        if (!dir.valid() || !link.at.has_filename() || ReadLinkAt(dir.get(), link.at.filename().string(), &text) != 0 ||
            text != link.text) {
            ThrowLinkOnTheWay(link.at);
        }
    }
}

fs::file_status query_file_status(const fs::path& path, FileQueryErrors errors) {
    if (errors == FileQueryErrors::Throw) return fs::status(path);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Every query error, including permission failures, reads as not_found here.
    return ec ? fs::file_status(fs::file_type::not_found) : status;
}

void throw_if_cancelled(const ToolRegistry::ToolContext& context) {
    if (context.is_cancelled && context.is_cancelled()) throw std::runtime_error(kCancelledMessage);
}

std::string strip_utf8_bom(std::string text) {
    // The size test keeps the three-byte comparison within the text. A text made of only the
    // marker becomes empty.
    if (text.size() > 2 && std::string_view(text).substr(0, 3) == kUtf8Bom) text.erase(0, 3);
    return text;
}

std::string remove_carriage_returns(std::string text) {
    // Text without carriage returns is returned unchanged, with no second pass.
    if (text.find('\r') == std::string::npos) return text;
    // In-place compaction with a write index, so "a\r\nb" becomes "a\nb" without a second buffer.
    size_t out = 0;
    for (const char c : text) {
        if (c != '\r') text[out++] = c;
    }
    text.resize(out);
    return text;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        // For example, "a\r\nb\n" gives "a", "b" and a final empty line. A lone carriage return
        // ending the last line is also dropped.
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    size_t size = 0;
    // Counts one separator per line, one more than needed, so the reserve is never short.
    for (const auto& line : lines) size += line.size() + 1;
    out.reserve(size);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

std::optional<std::string> read_file_for_change(const fs::path& path, const std::string& failure_message,
                                                const ToolRegistry::ToolContext& context, FileQueryErrors errors) {
    // An empty path names no file and is treated as missing, not as a failure.
    if (path.empty()) return std::nullopt;
    if (!path.has_filename()) throw std::runtime_error(failure_message);
    PathWalkFailure failed;
    const UniqueFd dir = OpenDirectoryNoFollow(path.parent_path(), false, &failed);
    if (!dir.valid() && failed.error == ELOOP) ThrowLinkOnTheWay(path);
    // Starts from the walk's error, so ENOENT or ENOTDIR from a missing folder on the way also
    // gives nullopt below.
    int error = failed.error;
    uint64_t size = 0;
    // A FIFO must not make the read wait for a writer; it is refused.
    UniqueFd fd = dir.valid() ? OpenRegularFileAt(dir.get(), path.filename().string(), &size, &error) : UniqueFd();
    if (!fd.valid()) {
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        // A link at the name, or a folder on the way that cannot be looked into.
        if (error == ELOOP || !dir.valid()) {
            if (errors == FileQueryErrors::Throw) {
                throw fs::filesystem_error("status", path, std::error_code(error, std::generic_category()));
            }
            return std::nullopt;
        }
        // Remaining open failures, such as a non-regular file refused by OpenRegularFileAt, end in
        // failure_message.
        throw std::runtime_error(failure_message);
    }

    std::string data;
    // Reserves the reported size plus one chunk, so the final zero-length read needs no
    // reallocation. The loop still reads until end of file, whatever the size was at open.
    data.reserve(static_cast<size_t>(size) + kChunkSize);
    while (true) {
        const size_t old_size = data.size();
        data.resize(old_size + kChunkSize);
        const int64_t n = ReadSome(fd.get(), data.data() + old_size, kChunkSize);
        if (n < 0) {
            data.resize(old_size);
            throw std::runtime_error(failure_message);
        }
        // Shrinks back to the bytes actually read, so the buffer never holds unread padding.
        data.resize(old_size + static_cast<size_t>(n));
        if (n == 0) break;
        // The stop is checked only after a non-empty chunk, so a read that reached end of file
        // returns its data.
        throw_if_cancelled(context);
    }
    return data;
}

std::string read_file_bytes(const fs::path& path, const std::string& failure_message,
                            const ToolRegistry::ToolContext& context) {
    // Uses the default AsNotFound, so query failures and an absent file both end as
    // failure_message.
    std::optional<std::string> bytes = read_file_for_change(path, failure_message, context);
    if (!bytes) throw std::runtime_error(failure_message);
    return std::move(*bytes);
}

std::string read_text_file(const fs::path& path, const std::string& display_path,
                           const ToolRegistry::ToolContext& context) {
    // The byte-order mark is stripped before carriage returns are removed; display_path appears
    // only in the message.
    return remove_carriage_returns(strip_utf8_bom(read_file_bytes(path, "Failed to open: " + display_path, context)));
}

void write_file_atomic(const fs::path& target, std::string_view content, const ToolRegistry::ToolContext& context,
                       FileQueryErrors errors) {
    const std::string target_text = target.string();
    // An empty path names no file; a temporary file would land in the current directory.
    if (target.empty()) throw std::runtime_error("Failed to write temp file: ");
    // "dir/" names the folder itself.
    if (!target.has_filename()) throw std::runtime_error("Failed to replace existing file: " + target_text);
    const fs::path parent = target.parent_path();
    PathWalkFailure failed;
    // make_missing creates absent folders along the way instead of failing on them.
    const UniqueFd dir = OpenDirectoryNoFollow(parent, /*make_missing=*/true, &failed);
    if (!dir.valid()) {
        if (failed.error == ELOOP) ThrowLinkOnTheWay(target);
        if (errors == FileQueryErrors::Throw) {
            // The library error names the folder where the walk stopped (failed.at), while the
            // AsNotFound message names the whole parent.
            throw fs::filesystem_error("create_directories", failed.at,
                                       std::error_code(failed.error, std::generic_category()));
        }
        throw std::runtime_error("Failed to create parent directories: " + parent.string());
    }

    const std::string name = target.filename().string();
    const std::string flush_failure = "Failed to flush temp file: " + target_text;
    // ReplaceFileAt works inside the opened folder with the bare name, so the temporary file and
    // the rename stay within that directory.
    const ReplaceResult result = ReplaceFileAt(
        dir.get(), name, [&] { return TempNameFor(name); },
        [&](int fd) {
            // Empty content writes nothing and returns true, leaving an empty file. A short write
            // returns false, which ReplaceFileAt reports as WriteFailed.
            for (size_t offset = 0; offset < content.size(); offset += kChunkSize) {
                const size_t n = std::min(kChunkSize, content.size() - offset);
                if (!WriteFully(fd, content.data() + offset, n)) return false;
                throw_if_cancelled(context);
            }
            return true;
        });
    // Each ReplaceResult maps to its own message; Ok returns with nothing thrown.
    switch (result) {
        case ReplaceResult::Ok: return;
        case ReplaceResult::CreateFailed: throw std::runtime_error("Failed to write temp file: " + target_text);
        case ReplaceResult::WriteFailed: throw std::runtime_error(flush_failure);
        case ReplaceResult::TargetIsDirectory:
            throw std::runtime_error("Failed to replace existing file: " + target_text);
        case ReplaceResult::RenameFailed:
            throw std::runtime_error("Failed to commit file atomically: " + target_text);
    }
}

void remove_file(const fs::path& path) {
    PathWalkFailure failed;
    const UniqueFd dir = OpenDirectoryNoFollow(path.parent_path(), false, &failed);
    if (!dir.valid() && failed.error == ELOOP) ThrowLinkOnTheWay(path);
    // A missing file, a folder that cannot be opened and a failed removal all give the same
    // message. Only a link on the way gives the link message instead.
    if (!dir.valid() || !path.has_filename() || RemoveFileAt(dir.get(), path.filename().string()) != 0) {
        throw std::runtime_error("Failed to delete file: " + path.string());
    }
}

std::string escape_regex(std::string_view text) {
    std::string out;
    // Doubling the size is the most escaping can add, since each byte gains at most one backslash.
    out.reserve(text.size() * 2);
    for (const char c : text) {
        switch (c) {
            case '.': case '^': case '$': case '|': case '(': case ')': case '[':
            case ']': case '{': case '}': case '*': case '+': case '?': case '\\':
                // For example, "a.b*" becomes "a\.b\*". Bytes such as '-' and '/' pass unchanged.
                out.push_back('\\');
                break;
            default:
                break;
        }
        out.push_back(c);
    }
    return out;
}

size_t utf8_prefix_length(std::string_view text, size_t max_bytes) { return Utf8PrefixLength(text, max_bytes); }

ShownText show_text(std::string_view raw, bool whole, size_t max_bytes) {
    std::string_view checked = raw;
    if (!whole) {
        // Leave out a character whose last bytes lie beyond the part read.
        for (size_t back = 1; back <= 3 && back <= raw.size(); ++back) {
            const auto byte = static_cast<unsigned char>(raw[raw.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;
            const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            if (length > back) checked.remove_suffix(back);
            break;
        }
    }
    ShownText out;
    if (IsValidUtf8(checked)) {
        const size_t keep = utf8_prefix_length(checked, max_bytes);
        out.text.assign(checked.substr(0, keep));
        // Partial input always counts as cut. Otherwise the text is cut only when the prefix kept
        // fewer bytes than raw has.
        out.cut = !whole || keep < raw.size();
        return out;
    }
    // Each byte becomes at least one: the first max_bytes bytes are enough.
    out.text = DecodeWindows1252(raw.substr(0, std::min(raw.size(), max_bytes)));
    const size_t keep = utf8_prefix_length(out.text, max_bytes);
    // Cut if the input is partial, raw exceeded max_bytes, or the decoded text was shortened to
    // fit.
    out.cut = !whole || raw.size() > max_bytes || keep < out.text.size();
    out.text.resize(keep);
    return out;
}

std::string sanitize_utf8(std::string text) {
    // Valid text is returned as it is, without the wide-string round trip.
    if (IsValidUtf8(text)) return text;
    return WideToUtf8(Utf8ToWide(text));
}

}  // namespace orvex::file_access
