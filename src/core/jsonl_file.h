// Line-level access to JSON-lines files: crash-tolerant appends and forward
// and backward line reading. Shared by every transcript format.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/logging.h"

namespace orvex {

// Appends `line` (which must end with '\n') to `path` in one write, creating
// the file owner-only. When the file's last byte is not a line end (a line
// torn by a crash), a line end goes first so the new line stays readable.
// OpenFailed when the file cannot be opened, WriteFailed when it cannot be
// examined or written; a write that stopped part-way (a full disk) is cut
// off again, so the file ends where it did. *error (when given) gets the
// errno of the failure.
enum class AppendResult { Ok, OpenFailed, WriteFailed };
AppendResult AppendLine(const std::filesystem::path& path, const std::string& line, int* error = nullptr);

// AppendLine for a transcript: logs "Failed to open transcript: <path>" or
// "Failed to write transcript: <path>" as an error and returns false when
// the line could not be added; *error (when given) gets that text and the
// system's reason.
bool AppendTranscriptLine(const std::filesystem::path& path, const std::string& line, const Logger& logger,
                          std::string* error = nullptr);

// Calls `on_line` for every line in file order, without its line end ("\n" or
// "\r\n"); a last line without a line end counts. Returning false stops.
// Returns false when the file cannot be opened or read.
bool ForEachLine(const std::filesystem::path& path, const std::function<bool(std::string_view)>& on_line);

// The same from the last line to the first, reading only as much of the file's
// tail as the callback consumes. An empty segment after the final line end is
// reported as an empty line. The tail is read in blocks that start at
// `first_block` bytes and double: readers of the last line alone, over many
// files, start small.
bool ForEachLineReverse(const std::filesystem::path& path,
                        const std::function<bool(std::string_view)>& on_line, size_t first_block = 1 << 16);

}  // namespace orvex
