// Which automation created which session, for hundreds of thousands of runs:
// the session ids live in one text block and each automation id is kept
// once, so loading the runs makes a few large allocations rather than two
// per run. Not thread-safe: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class SessionAutomationIndex {
  private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Entry {
        uint32_t offset;      // into text_
        uint32_t length;
        uint32_t automation;  // into automations_; kNone once removed
    };

  public:
    // Room for `sessions` entries without growing.
    void Reserve(size_t sessions);
    // The number that stands for the automation in Set (made on first use).
    uint32_t AutomationSlot(std::string_view automation_id);
    // Maps the session to the automation; a later call for the same session
    // replaces the automation.
    void Set(std::string_view session_id, uint32_t automation_slot);
    void Set(std::string_view session_id, std::string_view automation_id) {
        Set(session_id, AutomationSlot(automation_id));
    }
    // Loading many runs at once: Append adds a run without indexing it (a
    // later run of the same session still replaces an earlier one), and
    // FinishAppends indexes all of them in one pass, which keeps many
    // memory reads in flight instead of waiting for each in turn. Nothing
    // else may be called in between.
    void Append(std::string_view session_id, uint32_t automation_slot);
    // Runs gathered apart from the index, by threads reading one range of
    // the runs each, and appended in the runs' order. Each batch hashes its
    // session ids on its own thread, which FinishAppends then needs not do.
    class alignas(64) Batch {  // one cache line per thread filling one
      public:
        void Add(std::string_view session_id, uint32_t automation_slot);

      private:
        friend class SessionAutomationIndex;
        std::string text_;
        std::vector<Entry> entries_;  // offsets into this batch's text_
        std::vector<size_t> hashes_;
    };
    void Append(const std::vector<Batch>& batches);
    void FinishAppends();
    // The automation of the session, or an empty view. Valid until the next
    // change.
    std::string_view Find(std::string_view session_id) const;
    // The same for sessions asked in about the order their runs were
    // recorded (a scan of the sessions table: runs are recorded as their
    // sessions are created). `hint` starts at 0 and is kept between calls;
    // a session out of order costs an ordinary lookup.
    std::string_view FindInOrder(std::string_view session_id, uint32_t& hint) const;
    // Drops every session of the automation; the number dropped.
    size_t RemoveAutomation(std::string_view automation_id);
    // Every automation id the index has named (some may have no sessions
    // left).
    const std::vector<std::string>& Automations() const { return automations_; }
    // Sessions currently mapped.
    size_t size() const { return live_; }

  private:

    // The entry of the session, or kNone.
    uint32_t find_entry(std::string_view session_id, size_t hash) const;
    std::string_view key(const Entry& entry) const { return {text_.data() + entry.offset, entry.length}; }
    void rehash(size_t buckets);
    // Puts entry `index` into the buckets unless an entry of its session is
    // there already; then that entry takes its automation and `index` is
    // left out (false).
    bool index_entry(uint32_t index, size_t hash);
    void add_entry(std::string_view session_id, uint32_t automation);

    std::string text_;                     // every session id, back to back
    std::vector<Entry> entries_;
    // Entry index + 1 in the low half (0: empty), the high half of the
    // session id's hash in the high half: most probes that miss are decided
    // without reading the entry and its text.
    std::vector<uint64_t> buckets_;
    std::vector<std::string> automations_; // each automation id once
    size_t live_ = 0;
    size_t unindexed_ = 0;  // appended entries at the end of entries_
    // Their session ids' hashes when batches brought them all; else empty.
    std::vector<size_t> unindexed_hashes_;
};

}  // namespace orvex
