// The layer the file tools (Read, Write, Patch, Glob, Grep) share: resolving
// the model's path text, noticing a stop, reading whole files, cutting text
// into lines, writing files atomically and escaping text for a regex.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_registry.h"

namespace orvex::file_access {

// Files are read and written in chunks of this size so that a stop takes
// effect within one chunk.
inline constexpr size_t kChunkSize = 131072;
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
inline constexpr const char* kCancelledMessage = "File operation cancelled by user";

// The path Read and Glob act on for the model's path text: relative text is
// taken against the process's current directory (never the session's
// working directory), then made weakly canonical, links followed
// (resolve_tool_target_path). Write and Patch act on judged_tool_target's
// place instead, which differs only where the path ends in a dangling link.
// Empty text gives the empty path.
std::filesystem::path resolve_tool_path(const std::string& path_text);

// How a file-system query that fails (rather than finding nothing) is
// treated; see ToolSettings::throwing_file_queries.
enum class FileQueryErrors {
    AsNotFound,  // the path counts as missing; a parent that cannot be made is "Failed to create parent directories: "
    Throw,       // the file-system library's error (std::filesystem::filesystem_error) ends the call
};

inline FileQueryErrors FileQueryErrorsOf(const ToolRegistry& registry) {
    return registry.settings().throwing_file_queries ? FileQueryErrors::Throw : FileQueryErrors::AsNotFound;
}

// As resolve_tool_path; with Throw, relative text whose absolute form cannot
// be found (no current directory) throws the file-system library's error.
std::filesystem::path resolve_tool_path(const std::string& path_text, FileQueryErrors errors);

// The target Write or Patch acts on for one of its path texts: the one the
// gate judged for that text (ToolContext::judged_paths), never resolved
// again, since a second resolution could land elsewhere. A call that did not
// come through the gate resolves the text here, once (resolve_tool_target).
// A text the gate did not judge is refused; links that reach no place (a
// loop) fail the call with link_walk_error's text, or with Throw the
// file-system library's error ("status", ELOOP).
ResolvedToolTarget judged_tool_target(const ToolRegistry::ToolContext& context, const std::string& path_text,
                                      FileQueryErrors errors = FileQueryErrors::AsNotFound);

// What Write and Patch fail with where the place they act on is reached
// through a link: a folder on the way was swapped for one after the check,
// or a dangling link the gate followed changed.
inline constexpr const char* kLinkOnTheWayMessage = "Path changed or leads through a link: ";

// Throws kLinkOnTheWayMessage + the link's path unless every link the
// target was followed through still holds the text the gate read, read
// through its folder opened with no link followed. Write and Patch call it
// just before they change the place, so a link retargeted after the check
// fails the call rather than leave the write where the link no longer
// leads; the write itself still goes to the judged place, whatever happens
// to the link afterwards.
void confirm_followed_links(const ResolvedToolTarget& target);

// The path's status: with AsNotFound a failed query reads as not_found; with
// Throw it raises the file-system library's error (a missing path is still
// not_found).
std::filesystem::file_status query_file_status(const std::filesystem::path& path, FileQueryErrors errors);

// Throws "File operation cancelled by user" once the turn was stopped.
void throw_if_cancelled(const ToolRegistry::ToolContext& context);

// Drops one leading EF BB BF (only when the text is longer than two bytes).
std::string strip_utf8_bom(std::string text);
// Drops every 0x0D byte.
std::string remove_carriage_returns(std::string text);

// n line feeds give n + 1 lines (none for the empty text); one trailing
// carriage return is dropped from each line.
std::vector<std::string> split_lines(std::string_view text);
// Lines joined by single line feeds, none at the end.
std::string join_lines(const std::vector<std::string>& lines);

// Write and Patch reach every file with no link followed: the folder is
// opened by a walk from "/" that follows none (OpenDirectoryNoFollow), and
// the file is opened, replaced or removed through that folder's descriptor.
// A folder on the way that is a link (swapped for one after the gate's
// check) fails the call with kLinkOnTheWayMessage + the path, and nothing is
// read, written or removed.

// The bytes of the file that Write's append or prepend or a Patch changes;
// nullopt when no file is there: the name or a folder on the way is missing,
// or a link lies at the name (one that appeared after the check; the write
// replaces it rather than follow it). Only regular files are read (a FIFO or
// a device is refused without blocking); one that cannot be opened or read
// throws `failure_message`. With Throw, a query that fails rather than find
// nothing (a link at the name included) throws the file-system library's
// error ("status"). Checks for a stop after every chunk.
std::optional<std::string> read_file_for_change(const std::filesystem::path& path, const std::string& failure_message,
                                                const ToolRegistry::ToolContext& context,
                                                FileQueryErrors errors = FileQueryErrors::AsNotFound);

// The file's bytes as they are, read as read_file_for_change reads them; no
// file there throws `failure_message` too.
std::string read_file_bytes(const std::filesystem::path& path, const std::string& failure_message,
                            const ToolRegistry::ToolContext& context);

// The file's text without its byte-order mark and without any carriage
// return. Failure: "Failed to open: " + display_path.
std::string read_text_file(const std::filesystem::path& path, const std::string& display_path,
                           const ToolRegistry::ToolContext& context);

// Writes exactly the content, with no byte-order mark (one would break a
// script's "#!" line and JSON readers), to a temporary file made in the
// target's folder, then renames it over the target in one step. Missing
// folders are made one by one. The target keeps its permission bits; new
// files are 0600, new directories 0700. On any failure or stop the target is
// untouched and the temporary file is gone. With Throw, a parent folder that
// cannot be created ends the call with the file-system library's error
// instead of "Failed to create parent directories: ".
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       const ToolRegistry::ToolContext& context,
                       FileQueryErrors errors = FileQueryErrors::AsNotFound);

// Removes the file (not a folder) at `path`. Failure: "Failed to delete file: " + path.
void remove_file(const std::filesystem::path& path);

// Backslash before each of . ^ $ | ( ) [ ] { } * + ? and the backslash.
std::string escape_regex(std::string_view text);

// Length of the longest prefix of at most max_bytes bytes that does not end
// inside a UTF-8 character.
size_t utf8_prefix_length(std::string_view text, size_t max_bytes);

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string text);

// Text from outside (a line of a file, a fetched page) as a tool shows it to
// the model: its bytes when they are UTF-8, else decoded as Windows-1252
// (Utf8OrWindows1252), then at most max_bytes bytes, cut at a character
// boundary. `raw` may be only the start of a longer text (`whole` false): a
// character cut off at its end does not count against UTF-8 then, and the
// text always counts as cut.
struct ShownText {
    std::string text;
    bool cut = false;
};
ShownText show_text(std::string_view raw, bool whole, size_t max_bytes);

}  // namespace orvex::file_access
