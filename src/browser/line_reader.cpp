#include "browser/line_reader.h"

#include <cstring>

#include "platform/memory_hint.h"

namespace orvex {

namespace {

// Lines from this size on are assembled into huge pages where the kernel
// offers them: a 64 MiB answer otherwise costs 16,384 page faults.
constexpr size_t kHugeLine = size_t{8} << 20;

}  // namespace

std::string TrimLine(std::string text) {
    size_t end = text.size();
    while (end > 0) {
        const char c = text[end - 1];
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') break;
        --end;
    }
    text.resize(end);
    size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    if (begin > 0) text.erase(0, begin);
    return text;
}

std::string LineReader::take_line(const char* tail, size_t tail_size) {
    std::string line;
    if (pieces_.size() == 1 && tail_size == 0) {
        line = std::move(pieces_.front());
    } else {
        line.reserve(pending_size_ + tail_size);
        if (line.capacity() >= kHugeLine) AdviseHugePages(line.data(), line.capacity());
        // Each piece is released as soon as it is copied, so a long line is
        // held about once, not twice.
        for (std::string& piece : pieces_) {
            line.append(piece);
            std::string().swap(piece);
        }
        line.append(tail, tail_size);
    }
    pieces_.clear();
    pending_size_ = 0;
    return line;
}

bool LineReader::Append(const char* data, size_t size, std::deque<std::string>& out) {
    const char* const end = data + size;
    const char* start = data;
    while (start < end) {
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
        if (lf == nullptr) break;
        const size_t tail = static_cast<size_t>(lf - start);
        if (pending_size_ + tail > max_line_) return false;
        out.push_back(TrimLine(take_line(start, tail)));
        start = lf + 1;
    }
    if (start < end) {
        const size_t rest = static_cast<size_t>(end - start);
        if (pending_size_ + rest > max_line_) return false;
        pieces_.emplace_back(start, rest);
        pending_size_ += rest;
    }
    return true;
}

}  // namespace orvex
