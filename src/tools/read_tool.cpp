// Read: a file's text, whole or one window of lines.
//
// The file is read as a stream, chunk by chunk, only as far as the lines it
// returns: lines before the window are passed over without being kept, and
// nothing after it is read unless the file is small. One call returns at
// most kMaxReadResultBytes bytes of text and reads no further than the
// file's size when the call began, so a file that keeps growing cannot keep
// it busy.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/json_util.h"
#include "core/text_encoding.h"
#include "platform/file.h"
#include "tools/file_access.h"
#include "tools/file_tools.h"
#include "tools/tool_params.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// A line longer than this is never kept whole: it cannot fit in any result.
// Four bytes more, so that the last character before the bound can be whole.
constexpr size_t kRawLineCap = kMaxReadResultBytes + 4;

// The lines of an open file, read one chunk at a time into one buffer.
class FileLines {
public:
    FileLines(int fd, uint64_t byte_limit, const ToolRegistry::ToolContext& context, const std::string& failure)
        : fd_(fd), left_(byte_limit), context_(context), failure_(failure) {}

    // Whether no byte is left.
    bool at_end() { return pos_ == end_ && !refill(); }

    // Passes over one leading UTF-8 byte-order mark (only in a text of more
    // than two bytes, as strip_utf8_bom).
    void skip_byte_order_mark() {
        if (at_end()) return;
        while (end_ < 3 && left_ > 0) {  // a short first read: top it up
            const int64_t n = ReadSome(fd_, buffer_.data() + end_, std::min<uint64_t>(3 - end_, left_));
            if (n < 0) throw std::runtime_error(failure_);
            if (n == 0) break;
            end_ += static_cast<size_t>(n);
            left_ -= static_cast<uint64_t>(n);
        }
        if (end_ >= 3 && std::string_view(buffer_.data(), 3) == file_access::kUtf8Bom) pos_ = 3;
    }

    // Passes over the rest of the current line; true when a line feed ended
    // it, so that another line (perhaps empty) follows.
    bool skip_line() {
        while (pos_ < end_ || refill()) {
            const void* line_feed = std::memchr(buffer_.data() + pos_, '\n', end_ - pos_);
            if (line_feed != nullptr) {
                pos_ = static_cast<size_t>(static_cast<const char*>(line_feed) - buffer_.data()) + 1;
                return true;
            }
            pos_ = end_;
        }
        return false;
    }

    struct LineEnd {
        bool line_feed = false;  // a line feed ended the line
        bool over = false;       // the line holds more than `cap` bytes; reading stopped inside it
    };

    // Appends the rest of the current line, without its line feed, to `out`,
    // keeping at most `cap` bytes there; stops inside a longer line.
    LineEnd read_line(std::string& out, size_t cap) {
        while (pos_ < end_ || refill()) {
            const char* start = buffer_.data() + pos_;
            const size_t available = end_ - pos_;
            const void* line_feed = std::memchr(start, '\n', available);
            const size_t length =
                line_feed != nullptr ? static_cast<size_t>(static_cast<const char*>(line_feed) - start) : available;
            if (out.size() + length > cap) {
                const size_t taken = cap - out.size();
                out.append(start, taken);
                pos_ += taken;
                return {false, true};
            }
            out.append(start, length);
            if (line_feed != nullptr) {
                pos_ += length + 1;
                return {true, false};
            }
            pos_ = end_;
        }
        return {false, false};
    }

private:
    // The next chunk into the emptied buffer; false at the end (or the limit).
    bool refill() {
        if (left_ == 0) return false;
        if (buffer_.empty()) buffer_.resize(file_access::kChunkSize);
        const int64_t n = ReadSome(fd_, buffer_.data(), static_cast<size_t>(std::min<uint64_t>(buffer_.size(), left_)));
        if (n < 0) throw std::runtime_error(failure_);
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        if (n == 0) {
            left_ = 0;
            return false;
        }
        left_ -= static_cast<uint64_t>(n);
        file_access::throw_if_cancelled(context_);
        return true;
    }

    int fd_;
    uint64_t left_;  // bytes still to be read at most
    const ToolRegistry::ToolContext& context_;
    const std::string& failure_;
    std::string buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

struct Window {
    std::string text;          // the lines returned, joined by line feeds
    bool empty = true;         // no line returned
    int64_t next = 0;          // 0-based index of the first line not returned
    bool more = false;         // a line at `next` exists (or may exist)
    bool bound_stop = false;   // the bound left out the line at `next`
    bool line_cut = false;     // the last line returned is only its start
    int64_t total_lines = -1;  // known when the whole file was read
};

// Lines [first, first + count) of the file joined by line feeds, as many as
// fit in kMaxReadResultBytes bytes; each keeps its final carriage return when
// `keep_carriage_returns`. Each line is decoded on its own: UTF-8 as it is,
// anything else as Windows-1252. With `count_rest`, the lines after the
// window are counted too.
Window ReadWindow(FileLines& file, int64_t first, int64_t count, bool keep_carriage_returns, bool count_rest) {
    Window window;
    file.skip_byte_order_mark();
    int64_t index = 0;
    bool exists = !file.at_end();  // a line starts here; an empty text has no lines at all
    while (exists && index < first) {
        exists = file.skip_line();
        ++index;
    }
    int64_t consumed = -1;  // lines read to their end, when the loop stops early
    bool reading = true;    // false once reading stopped inside a line
    std::string raw;
    while (exists && index - first < count) {
        raw.clear();
        const FileLines::LineEnd end = file.read_line(raw, kRawLineCap);
        const bool carriage_return = !end.over && !raw.empty() && raw.back() == '\r';
        if (carriage_return && !keep_carriage_returns) raw.pop_back();
        std::string text = end.over ? std::string() : Utf8OrWindows1252(raw);
        const size_t added = (window.empty ? 0 : 1) + text.size();
        if (end.over || window.text.size() + added > kMaxReadResultBytes) {
            if (window.empty) {
                // The first line alone is longer than the bound: its start.
                if (carriage_return && keep_carriage_returns) raw.pop_back();
                window.text = file_access::show_text(raw, !end.over, kMaxReadResultBytes).text;
                window.empty = false;
                window.line_cut = true;
                window.more = end.over || end.line_feed;
                ++index;
                consumed = index;
            } else {
                window.bound_stop = true;
                window.more = true;
                consumed = index + 1;
            }
            reading = !end.over;
            exists = end.line_feed;
            break;
        }
        if (!window.empty) window.text.push_back('\n');
        window.text += text;
        window.empty = false;
        exists = end.line_feed;
        ++index;
    }
    window.next = index;
    if (consumed < 0) {
        consumed = index;
        window.more = exists;
    }
    if (reading && (!exists || count_rest)) {
        int64_t total = consumed;
        if (exists) {
            ++total;
            while (file.skip_line()) ++total;
        }
        window.total_lines = total;
    }
    return window;
}

// The text of a window read with carriage returns, as the paged form gives
// it: one carriage return dropped from the end of each line.
std::string WithoutLineEndCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) continue;
        out.push_back(text[i]);
    }
    return out;
}

// What the model is told when the bound ended the result early.
std::string BoundNote(const Window& window) {
    const std::string bound = std::to_string(kMaxReadResultBytes);
    const std::string next = std::to_string(window.next + 1);
    if (window.line_cut) {
        std::string note = "Line " + std::to_string(window.next) + " is longer than the " + bound +
                           "-byte limit of one Read: only its start is shown, and the rest of that line is not";
        return note + (window.more ? "; the next line is at offset " + next + "." : ".");
    }
    return "Stopped at the " + bound + "-byte limit of one Read after line " + std::to_string(window.next) +
           "; continue with offset " + next + ".";
}

}  // namespace

std::string RunReadTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params,
                        file_access::FileQueryErrors errors) {
    if (!params.is_object() || !params.contains("path")) throw std::runtime_error("Missing required parameter: path");
    const std::string path_text = params.at("path").get<std::string>();
    const fs::path path = file_access::resolve_tool_path(path_text, errors);
    const fs::file_status status = file_access::query_file_status(path, errors);
    if (status.type() == fs::file_type::not_found) throw std::runtime_error("File not found: " + path_text);

    const std::string failure = "Failed to open: " + path_text;
    // A FIFO must not make the read wait for a writer; it is refused.
    uint64_t size = 0;
    const UniqueFd fd = OpenRegularFileForReading(path, &size);
    if (!fd.valid()) throw std::runtime_error(failure);
    // Files of the kernel's own (/proc) report no size: read them up to a
    // little more than the bound, which is all a result can hold.
    const uint64_t byte_limit = size > 0 ? size : kMaxReadResultBytes + file_access::kChunkSize;
    FileLines file(fd.get(), byte_limit, context, failure);
    // Lines after the window are counted only where that costs little.
    const bool small = size <= kMaxReadResultBytes;

    if (!params.contains("offset") && !params.contains("limit") && !params.contains("maxChars")) {
        Window window = ReadWindow(file, 0, std::numeric_limits<int64_t>::max(), /*keep_carriage_returns=*/true, small);
        if (!window.bound_stop && !window.line_cut) return std::move(window.text);
        // Too long for one result: the first lines, as the paged form gives them.
        nlohmann::json out = {
            {"content", WithoutLineEndCarriageReturns(window.text)},
            {"note", BoundNote(window)},
            {"offset", 1},
            {"path", path_text},
            {"truncated", true},
        };
        if (window.more) out["next_offset"] = window.next + 1;
        if (window.line_cut) out["line_truncated"] = true;
        if (window.total_lines >= 0) out["total_lines"] = window.total_lines;
        return DumpJson(out);
    }

    const int offset = std::max(1, read_int_param(params, "offset", 1));
    const int limit = std::max(1, read_int_param(params, "limit", 500));
    const int max_chars = std::max(1, read_int_param(params, "maxChars", 100000));
    Window window = ReadWindow(file, offset - 1, limit, /*keep_carriage_returns=*/false, small);
    std::string content = std::move(window.text);
    bool cut = false;
    if (content.size() > static_cast<size_t>(max_chars)) {
        content.resize(file_access::utf8_prefix_length(content, static_cast<size_t>(max_chars)));
        cut = true;
    }
    nlohmann::json out = {
        {"content", std::move(content)},
        {"limit", limit},
        {"offset", offset},
        {"path", path_text},
        {"truncated", cut || window.more},
    };
    if (window.more) out["next_offset"] = window.next + 1;
    if (window.total_lines >= 0) out["total_lines"] = window.total_lines;
    if (window.bound_stop || window.line_cut) out["note"] = BoundNote(window);
    if (window.line_cut) out["line_truncated"] = true;
    return DumpJson(out);
}

}  // namespace orvex
