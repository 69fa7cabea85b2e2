// Paged results of Glob and Grep. Only the items up to the end of the
// requested page are kept while searching, so memory follows the page and
// not the size of the tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex {

// Which items a page holds: 1-based offset raised to at least 1.
struct PageWindow {
    int offset = 1;
    int limit = 1;
    uint64_t start = 0;
    uint64_t stop = 0;

    PageWindow(int requested_offset, int clamped_limit) : offset(std::max(1, requested_offset)), limit(clamped_limit) {}
    // How many of the smallest items must be kept to fill the page.
    uint64_t keep() const { return static_cast<uint64_t>(offset - 1) + static_cast<uint64_t>(limit); }
    void set_total(uint64_t total) {
        start = std::min<uint64_t>(total, static_cast<uint64_t>(offset - 1));
        stop = std::min<uint64_t>(total, start + static_cast<uint64_t>(limit));
    }
    // Adds limit, offset, next_offset (only while more remain), total,
    // truncated and the page's items as "results".
    template <class T, class ToJson>
    void write(nlohmann::json& out, uint64_t total, const std::vector<T>& smallest_sorted, ToJson to_json) {
        set_total(total);
        nlohmann::json results = nlohmann::json::array();
        for (uint64_t i = start; i < stop && i < smallest_sorted.size(); ++i) results.push_back(to_json(smallest_sorted[i]));
        out["limit"] = limit;
        out["offset"] = offset;
        if (stop < total) out["next_offset"] = stop + 1;
        out["results"] = std::move(results);
        out["total"] = total;
        out["truncated"] = stop < total;
    }
};

// The `capacity` smallest items added (by operator<).
template <class T>
class SmallestItems {
public:
    explicit SmallestItems(uint64_t capacity) : capacity_(capacity) {}

    // Whether an item would be kept now; lets callers skip building one.
    bool would_keep(const T& item) const {
        return capacity_ > 0 && (heap_.size() < capacity_ || item < heap_.front());
    }
    void add(T item) {
        if (!would_keep(item)) return;
        heap_.push_back(std::move(item));
        std::push_heap(heap_.begin(), heap_.end());
        if (heap_.size() > capacity_) {
            std::pop_heap(heap_.begin(), heap_.end());
            heap_.pop_back();
        }
    }
    void merge(SmallestItems&& other) {
        for (auto& item : other.heap_) add(std::move(item));
        other.heap_.clear();
    }
    std::vector<T> take_sorted() {
        std::sort_heap(heap_.begin(), heap_.end());
        return std::move(heap_);
    }

private:
    uint64_t capacity_;
    std::vector<T> heap_;  // max-heap: the largest kept item first
};

}  // namespace orvex
