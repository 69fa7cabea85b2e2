#include "core/c_string_buffer.h"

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

void CStringBuffer::AppendInt(long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void CStringBuffer::AppendInParallel(const std::vector<std::string_view>& texts) {
    // Below this a thread costs more than the copy.
    constexpr size_t kWorthAThread = size_t{1} << 20;
    size_t total = 0;
    for (const std::string_view text : texts) total += text.size();
    reserve_more(total);
    std::vector<std::thread> copiers;
    copiers.reserve(texts.size());
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (std::thread& thread : threads) thread.join();
        }
    } join_all{copiers};
    char* to = data_ + size_;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string_view text = texts[i];
        if (text.size() >= kWorthAThread && i + 1 < texts.size()) {
            try {
                copiers.emplace_back([to, text] { std::memcpy(to, text.data(), text.size()); });
                to += text.size();
                continue;
            } catch (const std::system_error&) {
                // no thread: copied here
            }
        }
        if (!text.empty()) std::memcpy(to, text.data(), text.size());
        to += text.size();
    }
    size_ += total;
}

char* CStringBuffer::Release() {
    data_[size_] = '\0';
    char* out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
}

}  // namespace orvex
