/*
 * Reads and appends newline-separated records through the platform descriptor helpers. AppendLine
 * checks the file's last byte before writing, so a record torn by an earlier crash is closed off
 * first, and it cuts a failed write back to the old size. AppendTranscriptLine wraps AppendLine
 * with logging and error text. ForEachLine streams the file forward in fixed chunks and carries a
 * line that is split across chunks, while ForEachLineReverse grows a window back from the end in
 * doubling blocks. Both readers strip one trailing carriage return from each reported line through
 * WithoutCr.
 */
#include "core/jsonl_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/fd_io.h"
#include "platform/file.h"

namespace orvex {

namespace {


// Drops at most one '\r', so "a\r\r" becomes "a\r"; an empty view is returned unchanged.
std::string_view WithoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

AppendResult AppendLine(const std::filesystem::path& path, const std::string& line, int* error) {
    int ignored = 0;
    // err refers to the caller's int or to a local, so later steps can assign to it without
    // checking for null.
    int& err = error ? *error : ignored;
    // Read-write so the last byte can be checked through the same descriptor.
    UniqueFd file = OpenForAppending(path);
    if (!file.valid()) {
        err = errno;
        return AppendResult::OpenFailed;
    }

    // The size before writing is also the length a failed write is truncated back to.
    const std::optional<uint64_t> size = FileSize(file.get());
    if (!size) {
        err = errno;
        return AppendResult::WriteFailed;
    }
    const std::string* text = &line;
    std::string joined;
    if (*size > 0) {
        char last = '\n';
        // Reads the byte at size - 1: for a file holding "x" (size 1, no line end), appending
        // "y\n" writes "\ny\n" and leaves "x\ny\n".
        if (!ReadAt(file.get(), &last, 1, *size - 1)) {
            // When errno is 0 the failure is reported as EIO, so *error is never 0 on failure.
            err = errno != 0 ? errno : EIO;
            return AppendResult::WriteFailed;
        }
        if (last != '\n') {
            joined.reserve(line.size() + 1);
            joined += '\n';
            joined += line;
            text = &joined;
        }
    }
    if (WriteFully(file.get(), text->data(), text->size())) return AppendResult::Ok;
    err = errno != 0 ? errno : EIO;
    // Part of a line would stay unreadable and break the next one's start.
    TruncateFile(file.get(), *size);
    return AppendResult::WriteFailed;
}

bool AppendTranscriptLine(const std::filesystem::path& path, const std::string& line, const Logger& logger,
                          std::string* error) {
    int err = 0;
    const AppendResult result = AppendLine(path, line, &err);
    if (result == AppendResult::Ok) return true;
    const std::string what =
        (result == AppendResult::OpenFailed ? "Failed to open transcript: " : "Failed to write transcript: ") +
        path.string();
    if (logger) logger->error("{}", what);
    // err is the errno taken in AppendLine; ENOSPC, for example, adds "No space left on device".
    if (error) *error = what + ": " + std::generic_category().message(err);
    return false;
}

bool ForEachLine(const std::filesystem::path& path, const std::function<bool(std::string_view)>& on_line) {
    UniqueFd file = OpenRegularFileForReading(path);
    if (!file.valid()) return false;

    // Each read takes 262144 bytes; a line longer than that is assembled in carry.
    constexpr size_t kChunk = 1 << 18;
    // Not zeroed: a search reads thousands of small transcripts, and clearing
    // the whole buffer for each cost more than reading the file.
    const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    std::string carry;  // start of a line whose end is not read yet
    for (;;) {
        const int64_t got = ReadSome(file.get(), buffer.get(), kChunk);
        if (got < 0) return false;
        if (got == 0) break;
        std::string_view chunk(buffer.get(), static_cast<size_t>(got));
        size_t newline;
        while ((newline = chunk.find('\n')) != std::string_view::npos) {
            bool go_on;
            // A line that lies wholly inside the chunk is passed straight from the buffer without
            // copying; only a line begun in an earlier chunk goes through carry.
            if (carry.empty()) {
                go_on = on_line(WithoutCr(chunk.substr(0, newline)));
            } else {
                carry.append(chunk.data(), newline);
                go_on = on_line(WithoutCr(carry));
                carry.clear();
            }
            // Stopping early at the callback's request is not a failure, so true is returned.
            if (!go_on) return true;
            chunk.remove_prefix(newline + 1);
        }
        // Whatever follows the chunk's last newline waits for the next read to be completed.
        carry.append(chunk.data(), chunk.size());
    }
    // This is a final line with no line end, and its callback result no longer changes anything.
    if (!carry.empty()) on_line(WithoutCr(carry));
    return true;
}

bool ForEachLineReverse(const std::filesystem::path& path,
                        const std::function<bool(std::string_view)>& on_line, size_t first_block) {
    UniqueFd file = OpenRegularFileForReading(path);
    if (!file.valid()) return false;
    const std::optional<uint64_t> size = FileSize(file.get());
    if (!size) return false;

    // window holds file bytes [window_start, end_of_unreported_data); the
    // block size doubles so a very long line costs linear time.
    uint64_t window_start = *size;
    // With a first_block of 0, want would stay 0 and the window would never grow, so the block is
    // raised to at least 1.
    size_t block = std::max<size_t>(first_block, 1);
    std::string window;
    for (;;) {
        // Report every complete line in the window, last first.
        size_t newline;
        while ((newline = window.rfind('\n')) != std::string::npos) {
            // The text after the window's last newline runs up to data that was already reported,
            // so it is a complete line.
            const bool go_on = on_line(WithoutCr(std::string_view(window).substr(newline + 1)));
            if (!go_on) return true;
            window.resize(newline);
        }
        if (window_start == 0) break;
        // The read never goes before offset 0: with 100 bytes left and a block of 65536, want is
        // 100.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block, window_start));
        window_start -= want;
        std::string joined(want, '\0');
        if (!ReadAt(file.get(), joined.data(), want, window_start)) return false;
        joined += window;
        window = std::move(joined);
        // Doubling stops at 16 MiB, so a block of 65536 grows through 131072 and 262144 up to
        // 16777216 bytes per read.
        if (block < (size_t{1} << 24)) block *= 2;
    }
    // The bytes before the first newline form the first line; an empty file reports nothing.
    if (*size > 0) on_line(WithoutCr(window));
    return true;
}

}  // namespace orvex
