// Texts handed to a host through a C interface (either library's): each is
// allocated with the C allocator and freed by the host with orvex_free_string.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// A C-allocated copy of `text` for an out-parameter; NULL when allocation fails.
char* CopyToCString(std::string_view text);

// A text built straight into memory from the C allocator, so that a large
// document (a listing of many thousands of rows) is handed to the host as it
// is, without a final copy into a C string.
class CStringBuffer {
  public:
    // Starts with room for `capacity` bytes and grows as needed; running out
    // of memory throws std::bad_alloc.
    explicit CStringBuffer(size_t capacity = 256);
    ~CStringBuffer();
    CStringBuffer(const CStringBuffer&) = delete;
    CStringBuffer& operator=(const CStringBuffer&) = delete;

    // Inline: a listing appends a dozen pieces per row.
    void Append(std::string_view text) {
        if (text.empty()) return;  // a default view's data is NULL, which memcpy may not get
        if (capacity_ - size_ < text.size()) reserve_more(text.size());
        std::memcpy(data_ + size_, text.data(), text.size());
        size_ += text.size();
    }
    void Append(char c) {
        if (capacity_ == size_) reserve_more(1);
        data_[size_++] = c;
    }
    // `text` as a JSON string, exactly as AppendJsonString writes it (throws
    // the same type error for text that is not UTF-8).
    void AppendJsonString(std::string_view text);
    void AppendInt(long long value);
    size_t size() const { return size_; }
    char* data() { return data_; }
    std::string_view view() const { return {data_, size_}; }
    // The NUL-terminated text for orvex_free_string. Called once, last.
    char* Release();

  private:
    void reserve_more(size_t extra);

    friend class PartedCStringBuffer;
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// One text written in parts at once, each part on a thread of its own, into
// one buffer: every part gets a region of it, sized from an estimate, and
// goes on in a text of its own once the region is full. Join moves the parts
// together in order, so the text exists once and not again in pieces.
class PartedCStringBuffer {
  public:
    // A cache line each: the parts' threads write their ends all the time.
    class alignas(64) Part {
      public:
        // Inline: a listing appends a dozen pieces per row.
        void Append(std::string_view text) {
            if (!overflow_ && static_cast<size_t>(limit_ - end_) >= text.size()) {
                if (!text.empty()) std::memcpy(end_, text.data(), text.size());
                end_ += text.size();
            } else {
                Overflow().Append(text);
            }
        }
        void Append(char c) { Append(std::string_view(&c, 1)); }
        // As CStringBuffer's.
        void AppendJsonString(std::string_view text);
        void AppendInt(long long value);

      private:
        friend class PartedCStringBuffer;
        CStringBuffer& Overflow();

        char* end_ = nullptr;  // in the region
        char* limit_ = nullptr;
        std::unique_ptr<CStringBuffer> overflow_;
    };

    // Region i holds `region_sizes[i]` bytes; room a part never uses costs
    // address space, not memory.
    explicit PartedCStringBuffer(const std::vector<size_t>& region_sizes);
    Part& part(size_t i) { return parts_[i]; }
    // The parts one after another, with room for `room` more bytes; call
    // once, after every part is written.
    CStringBuffer& Join(size_t room = 0);

  private:
    CStringBuffer whole_;
    std::vector<size_t> starts_;  // of the regions in `whole_`
    std::vector<Part> parts_;
};

}  // namespace orvex
