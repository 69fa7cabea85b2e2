// Texts handed to a host through a C interface (either library's): each is
// allocated with the C allocator and freed by the host with orvex_free_string.
#pragma once

#include <cstddef>
#include <cstring>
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
    // Appends the texts in order, the large ones copied at once on threads
    // of their own: texts of tens of megabytes, copied one after another,
    // would have their new pages faulted in and filled one after another.
    void AppendInParallel(const std::vector<std::string_view>& texts);

    size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    // The NUL-terminated text for orvex_free_string. Called once, last.
    char* Release();

  private:
    void reserve_more(size_t extra);

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace orvex
