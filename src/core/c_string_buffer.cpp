#include "core/c_string_buffer.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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

void CStringBuffer::AppendInt(long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

char* CStringBuffer::Release() {
    data_[size_] = '\0';
    char* out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
}

}  // namespace orvex
