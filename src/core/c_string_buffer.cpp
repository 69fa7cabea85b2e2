#include "core/c_string_buffer.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/json_util.h"

namespace orvex {

char* CopyToCString(std::string_view text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

CStringBuffer::CStringBuffer(size_t capacity) {
    data_ = static_cast<char*>(std::malloc(capacity + 1));
    if (!data_) throw std::bad_alloc();
    capacity_ = capacity;
}

CStringBuffer::~CStringBuffer() { std::free(data_); }

// Doubling keeps appends amortised; realloc of a large block usually moves
// pages rather than bytes.
void CStringBuffer::reserve_more(size_t extra) {
    if (size_ + extra <= capacity_) return;
    size_t capacity = capacity_ * 2;
    if (capacity < size_ + extra) capacity = size_ + extra;
    char* grown = static_cast<char*>(std::realloc(data_, capacity + 1));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
}

void CStringBuffer::AppendJsonString(std::string_view text) {
    if (IsPlainJsonText(text)) {
        reserve_more(text.size() + 2);
        data_[size_++] = '"';
        if (!text.empty()) std::memcpy(data_ + size_, text.data(), text.size());
        size_ += text.size();
        data_[size_++] = '"';
        return;
    }
    std::string escaped;
    orvex::AppendJsonString(escaped, text);
    Append(escaped);
}

namespace {

std::string_view DecimalText(long long value, char (&digits)[24]) {
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return {digits, static_cast<size_t>(end - digits)};
}

size_t Sum(const std::vector<size_t>& sizes) {
    size_t total = 0;
    for (const size_t size : sizes) total += size;
    return total;
}

}  // namespace

void CStringBuffer::AppendInt(long long value) {
    char digits[24];
    Append(DecimalText(value, digits));
}

void PartedCStringBuffer::Part::AppendJsonString(std::string_view text) {
    if (IsPlainJsonText(text)) {
        Append('"');
        Append(text);
        Append('"');
        return;
    }
    std::string escaped;
    orvex::AppendJsonString(escaped, text);
    Append(escaped);
}

void PartedCStringBuffer::Part::AppendInt(long long value) {
    char digits[24];
    Append(DecimalText(value, digits));
}

CStringBuffer& PartedCStringBuffer::Part::Overflow() {
    if (!overflow_) overflow_ = std::make_unique<CStringBuffer>();
    return *overflow_;
}

PartedCStringBuffer::PartedCStringBuffer(const std::vector<size_t>& region_sizes)
    : whole_(Sum(region_sizes)), parts_(region_sizes.size()) {
    size_t start = 0;
    for (size_t i = 0; i < parts_.size(); ++i) {
        starts_.push_back(start);
        parts_[i].end_ = whole_.data_ + start;
        start += region_sizes[i];
        parts_[i].limit_ = whole_.data_ + start;
    }
}

namespace {

struct Piece {
    size_t from;  // in the buffer
    size_t to;
    size_t size;
    std::string_view overflow;
};

// Every region moving down (no part overflowed) at once, each on a thread of
// its own, as a single thread copying a hundred megabytes would take as long
// as a range's scan takes. A region lands partly on the end of the previous
// region's data, still to move when the threads start: that first stretch
// is kept aside and put in place once every thread is done.
void MoveDownAtOnce(char* data, const std::vector<Piece>& pieces) {
    constexpr size_t kWorthAThread = size_t{1} << 20;
    std::vector<std::string> kept(pieces.size());
    std::vector<std::thread> movers;
    movers.reserve(pieces.size());
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (std::thread& thread : threads) thread.join();
        }
    };
    {
        JoinAll join_all{movers};
        for (size_t i = 1; i < pieces.size(); ++i) {
            const Piece& piece = pieces[i];
            const size_t previous_end = pieces[i - 1].from + pieces[i - 1].size;
            const size_t overlap = std::min(piece.size, previous_end > piece.to ? previous_end - piece.to : 0);
            const auto move = [data, &piece, overlap, &kept = kept[i]] {
                kept.assign(data + piece.from, overlap);
                std::memmove(data + piece.to + overlap, data + piece.from + overlap, piece.size - overlap);
            };
            if (piece.size >= kWorthAThread) {
                try {
                    movers.emplace_back(move);
                    continue;
                } catch (const std::system_error&) {
                    // no thread: moved here
                }
            }
            move();
        }
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (!kept[i].empty()) std::memcpy(data + pieces[i].to, kept[i].data(), kept[i].size());
    }
}

}  // namespace

CStringBuffer& PartedCStringBuffer::Join(size_t room) {
    std::vector<Piece> pieces;
    size_t total = 0;
    bool overflowed = false;
    for (size_t i = 0; i < parts_.size(); ++i) {
        const Part& part = parts_[i];
        const size_t size = static_cast<size_t>(part.end_ - (whole_.data_ + starts_[i]));
        const std::string_view overflow = part.overflow_ ? part.overflow_->view() : std::string_view();
        pieces.push_back({starts_[i], total, size, overflow});
        total += size + overflow.size();
        overflowed = overflowed || !overflow.empty();
    }
    whole_.reserve_more(total + room);  // overflow beyond every region
    char* data = whole_.data_;
    if (!overflowed) {
        MoveDownAtOnce(data, pieces);
    } else {
        // A region moves down onto the end of the part before it, unless an
        // earlier part overflowed, which pushes it up. Regions moving down go
        // first to last and those moving up last to first: neither then
        // writes over a region still to move. The overflow texts fill the
        // gaps left.
        for (const Piece& piece : pieces) {
            if (piece.to < piece.from) std::memmove(data + piece.to, data + piece.from, piece.size);
        }
        for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
            if (piece->to > piece->from) std::memmove(data + piece->to, data + piece->from, piece->size);
        }
        for (const Piece& piece : pieces) {
            if (piece.overflow.empty()) continue;
            std::memcpy(data + piece.to + piece.size, piece.overflow.data(), piece.overflow.size());
        }
    }
    whole_.size_ = total;
    parts_.clear();
    // Gives back what no part used; a large block shrinks in place.
    if (char* shrunk = static_cast<char*>(std::realloc(data, total + room + 1))) {
        whole_.data_ = shrunk;
        whole_.capacity_ = total + room;
    }
    return whole_;
}

char* CStringBuffer::Release() {
    data_[size_] = '\0';
    char* out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
}

}  // namespace orvex
