// Cuts a byte stream into lines: each line is the bytes before a line feed,
// trimmed by TrimLine. Bytes after the last line feed wait for more data.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace orvex {

// Removes trailing CR, LF, space and tab, then leading space and tab (bytes,
// no decoding). A leading CR or LF stays.
std::string TrimLine(std::string text);

// Not thread-safe; the pipe connection calls it under its own lock.
class LineReader {
public:
    // Lines (not counting their line feed) longer than this are refused: a
    // native-messaging message is at most 64 MiB, plus room for the envelope.
    static constexpr size_t kDefaultMaxLine = (64u << 20) + (64u << 10);

    explicit LineReader(size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

    // Appends `size` bytes, moving every completed (trimmed) line to `out`.
    // Each byte is scanned once, and a long line is assembled from its pieces
    // exactly once, so a line arriving in many small reads costs linear time.
    // Returns false once an unfinished or finished line exceeds the limit;
    // the reader is then unusable.
    bool Append(const char* data, size_t size, std::deque<std::string>& out);

    // Bytes received after the last line feed.
    size_t pending_bytes() const { return pending_size_; }

private:
    std::string take_line(const char* tail, size_t tail_size);

    size_t max_line_;
    std::vector<std::string> pieces_;  // bytes after the last line feed
    size_t pending_size_ = 0;
};

}  // namespace orvex
