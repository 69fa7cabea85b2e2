// Texts that many records repeat (a workspace folder, a model, a status),
// each kept once and counted: a context with a hundred thousand sessions
// holds a handful of distinct values, not a hundred thousand copies. Not
// thread-safe: the owner guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex {

// `Value` is std::string or a type with native() giving its text (a path),
// built from a std::string.
template <typename Value>
class TextPool {
  public:
    using Ref = uint32_t;

    // The text's slot, one more holder counted.
    Ref Acquire(std::string_view text) {
        if (const auto it = index_.find(text); it != index_.end()) {
            ++slots_[it->second].holders;
            return it->second;
        }
        Ref ref;
        if (!free_.empty()) {
            ref = free_.back();
            free_.pop_back();
            slots_[ref].value = Value(std::string(text));
            slots_[ref].holders = 1;
        } else {
            ref = static_cast<Ref>(slots_.size());
            slots_.push_back(Slot{Value(std::string(text)), 1});
        }
        index_.emplace(view(slots_[ref].value), ref);
        return ref;
    }
    // One holder fewer; the text goes with its last holder.
    void Release(Ref ref) {
        Slot& slot = slots_[ref];
        if (--slot.holders > 0) return;
        index_.erase(view(slot.value));
        slot.value = Value();
        free_.push_back(ref);
    }
    // The held value; valid until its last holder releases it.
    const Value& Get(Ref ref) const { return slots_[ref].value; }

  private:
    struct Slot {
        Value value;
        uint32_t holders = 0;
    };
    static std::string_view view(const std::string& text) { return text; }
    template <typename Other>
    static std::string_view view(const Other& value) {
        return value.native();
    }

    // A deque never moves its elements as it grows, so the index's views of
    // the values stay valid.
    std::deque<Slot> slots_;
    std::vector<Ref> free_;
    std::unordered_map<std::string_view, Ref> index_;
};

}  // namespace orvex
