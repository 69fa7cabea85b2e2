/*
 * Maps session ids to automation ids with an open-addressing hash table laid over a flat array of
 * entries. Session text is packed into text_, and each entry holds an offset, a length and a slot
 * into automations_. buckets_ holds tagged entry numbers, found by linear probing. Set indexes one
 * run at once; the Append calls only queue entries at the end of entries_, which FinishAppends
 * must index before any lookup. Removal only clears an entry's slot, and the next rehash drops
 * such entries from the table.
 */
#include "automation/session_automation_index.h"

#include <functional>
#include <stdexcept>

namespace orvex {

namespace {

size_t HashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Keeps the hash's high 32 bits and zeroes the low half, which the bucket uses for the entry
// number, so the two can be ORed without overlap.
uint64_t Tag(size_t hash) { return static_cast<uint64_t>(hash) & ~uint64_t{UINT32_MAX}; }

// Open addressing stays quick below half full; a power of two masks the hash.
size_t BucketsFor(size_t entries) {
    // The smallest power of two from 16 up that is at least twice the entries: 100 entries double
    // 16 up to 256, since 128 is below 200.
    size_t buckets = 16;
    while (buckets < entries * 2) buckets <<= 1;
    return buckets;
}

}  // namespace

void SessionAutomationIndex::Reserve(size_t sessions) {
    entries_.reserve(sessions);
    if (buckets_.size() < BucketsFor(sessions)) rehash(BucketsFor(sessions));
}

// Searches newest first and appends only an unseen id, so each id has one slot, and a slot keeps
// its number even after RemoveAutomation.
uint32_t SessionAutomationIndex::AutomationSlot(std::string_view automation_id) {
    // A handful of automations, asked once each per load or per run.
    for (size_t i = automations_.size(); i-- > 0;) {
        if (automations_[i] == automation_id) return static_cast<uint32_t>(i);
    }
    automations_.emplace_back(automation_id);
    return static_cast<uint32_t>(automations_.size() - 1);
}

// Probing stops at the first empty bucket, which the half-full limit kept by Set and FinishAppends
// leaves available. The entry returned may hold kNone; callers decide what that means.
uint32_t SessionAutomationIndex::find_entry(std::string_view session_id, size_t hash) const {
    if (buckets_.empty()) return kNone;
    const size_t mask = buckets_.size() - 1;
    const uint64_t tag = Tag(hash);
    for (size_t b = hash & mask;; b = (b + 1) & mask) {
        const uint64_t bucket = buckets_[b];
        if (bucket == 0) return kNone;
        const auto slot = static_cast<uint32_t>(bucket);
        if ((bucket & ~uint64_t{UINT32_MAX}) == tag && key(entries_[slot - 1]) == session_id) return slot - 1;
    }
}

// Entries appended but not yet indexed stay out; so do entries of no
// automation, whose sessions a later Set simply adds again.
void SessionAutomationIndex::rehash(size_t buckets) {
    buckets_.assign(buckets, 0);
    const size_t mask = buckets - 1;
    // The unindexed tail is left to FinishAppends; indexing it here would make index_entry later
    // meet each of those entries as its own duplicate.
    const size_t indexed = entries_.size() - unindexed_;
    for (size_t i = 0; i < indexed; ++i) {
        if (entries_[i].automation == kNone) continue;
        const size_t hash = HashText(key(entries_[i]));
        size_t b = hash & mask;
        while (buckets_[b] != 0) b = (b + 1) & mask;
        // No key check is needed: the live indexed entries hold distinct sessions, so each takes
        // the next free bucket.
        buckets_[b] = Tag(hash) | (i + 1);
    }
}

void SessionAutomationIndex::add_entry(std::string_view session_id, uint32_t automation) {
    // Offsets and lengths are 32-bit, and index + 1 must fit a bucket's low half without reaching
    // kNone, so both limits are checked before anything changes.
    if (text_.size() + session_id.size() > UINT32_MAX || entries_.size() + 1 >= UINT32_MAX) {
        throw std::length_error("Too many automation-run sessions");
    }
    entries_.push_back(Entry{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(session_id.size()), automation});
    text_.append(session_id);
}

// The caller must first grow the table so that an empty bucket exists. On a duplicate, the earlier
// entry stays indexed and takes the newer automation, so the last run of a session wins.
bool SessionAutomationIndex::index_entry(uint32_t index, size_t hash) {
    const size_t mask = buckets_.size() - 1;
    const uint64_t tag = Tag(hash);
    const std::string_view session_id = key(entries_[index]);
    size_t b = hash & mask;
    for (; buckets_[b] != 0; b = (b + 1) & mask) {
        const uint64_t bucket = buckets_[b];
        if ((bucket & ~uint64_t{UINT32_MAX}) != tag) continue;
        Entry& earlier = entries_[static_cast<uint32_t>(bucket) - 1];
        if (key(earlier) != session_id) continue;
        if (earlier.automation == kNone) ++live_;
        earlier.automation = entries_[index].automation;
        entries_[index].automation = kNone;
        return false;
    }
    buckets_[b] = tag | (uint64_t{index} + 1);
    ++live_;
    return true;
}

void SessionAutomationIndex::Set(std::string_view session_id, uint32_t automation) {
    const size_t hash = HashText(session_id);
    if (const uint32_t found = find_entry(session_id, hash); found != kNone) {
        if (entries_[found].automation == kNone) ++live_;
        entries_[found].automation = automation;
        return;
    }
    // Grows before add_entry. If the new entry were already in entries_, the rehash would index
    // it, and index_entry would then find it as its own earlier entry and clear its automation. A
    // first Set on an empty index gets 16 buckets.
    if ((entries_.size() + 1) * 2 > buckets_.size()) rehash(BucketsFor(entries_.size() + 1));
    add_entry(session_id, automation);
    index_entry(static_cast<uint32_t>(entries_.size() - 1), hash);
}

// No hash is stored here, so hashes that earlier batches gathered stop matching and FinishAppends
// recomputes them all.
void SessionAutomationIndex::Append(std::string_view session_id, uint32_t automation) {
    add_entry(session_id, automation);
    ++unindexed_;
}

void SessionAutomationIndex::Batch::Add(std::string_view session_id, uint32_t automation_slot) {
    entries_.push_back(Entry{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(session_id.size()),
                             automation_slot});
    hashes_.push_back(HashText(session_id));
    text_.append(session_id);
}

void SessionAutomationIndex::Append(const std::vector<Batch>& batches) {
    size_t text = 0;
    size_t entries = 0;
    for (const Batch& batch : batches) {
        text += batch.text_.size();
        entries += batch.entries_.size();
    }
    if (text_.size() + text > UINT32_MAX || entries_.size() + entries >= UINT32_MAX) {
        throw std::length_error("Too many automation-run sessions");
    }
    // The hashes stay of use only while every unindexed entry has one.
    const bool hashed = unindexed_hashes_.size() == unindexed_;
    // After one single Append the counts differ and stay different, so no further hashes are kept.
    if (hashed) unindexed_hashes_.reserve(unindexed_ + entries);
    text_.reserve(text_.size() + text);
    entries_.reserve(entries_.size() + entries);
    for (const Batch& batch : batches) {
        const auto base = static_cast<uint32_t>(text_.size());
        text_.append(batch.text_);
        for (const Entry& entry : batch.entries_) {
            // Offsets are rebased on where the batch's text lands: a batch whose text starts at
            // 1000 turns offset 5 into 1005.
            entries_.push_back(Entry{base + entry.offset, entry.length, entry.automation});
        }
        if (hashed) unindexed_hashes_.insert(unindexed_hashes_.end(), batch.hashes_.begin(), batch.hashes_.end());
    }
    unindexed_ += entries;
}

void SessionAutomationIndex::FinishAppends() {
    if (unindexed_ == 0) return;
    // Grows for all entries, tail included, while unindexed_ still holds its value, so the rehash
    // leaves the tail out.
    if (entries_.size() * 2 > buckets_.size()) rehash(BucketsFor(entries_.size()));
    const size_t first = entries_.size() - unindexed_;
    const size_t count = unindexed_;
    unindexed_ = 0;
    std::vector<size_t> known;
    known.swap(unindexed_hashes_);
    if (known.size() != count) known.clear();
    // Each entry's bucket is a read from anywhere in a table of megabytes:
    // asked for kAhead entries early, the reads overlap.
    constexpr size_t kAhead = 16;
    size_t hashes[kAhead];
    const size_t mask = buckets_.size() - 1;
    // A ring of kAhead hashes. Step i hashes entry i and prefetches its bucket, then indexes entry
    // i - 16, whose bucket was prefetched 16 steps earlier. With count 3, entries 0 to 2 are
    // indexed at steps 16 to 18, still in entry order.
    for (size_t i = 0; i < count + kAhead; ++i) {
        if (i >= kAhead) index_entry(static_cast<uint32_t>(first + i - kAhead), hashes[i % kAhead]);
        if (i < count) {
            hashes[i % kAhead] = known.empty() ? HashText(key(entries_[first + i])) : known[i];
            __builtin_prefetch(&buckets_[hashes[i % kAhead] & mask]);
        }
    }
}

// The view points into automations_, so adding an automation slot can invalidate it.
std::string_view SessionAutomationIndex::Find(std::string_view session_id) const {
    const uint32_t found = find_entry(session_id, HashText(session_id));
    if (found == kNone || entries_[found].automation == kNone) return {};
    return automations_[entries_[found].automation];
}

// Only a live entry is taken from the guess: the one entry of its session
// that lookups reach (an entry a later run replaced holds no automation).
std::string_view SessionAutomationIndex::FindInOrder(std::string_view session_id, uint32_t& hint) const {
    if (hint < entries_.size()) {
        const Entry& guess = entries_[hint];
        if (guess.automation != kNone && key(guess) == session_id) {
            ++hint;
            return automations_[guess.automation];
        }
    }
    const uint32_t found = find_entry(session_id, HashText(session_id));
    if (found == kNone || entries_[found].automation == kNone) return {};
    // After a fallback lookup the hint moves just past the found entry, so a scan that resumes in
    // order hits again.
    hint = found + 1;
    return automations_[entries_[found].automation];
}

// Clears every entry of a matching slot in one pass over all entries. The slot stays in
// automations_, and the cleared entries stay in the buckets, where a later Set can revive them.
size_t SessionAutomationIndex::RemoveAutomation(std::string_view automation_id) {
    size_t removed = 0;
    for (size_t a = 0; a < automations_.size(); ++a) {
        if (automations_[a] != automation_id) continue;
        for (Entry& entry : entries_) {
            if (entry.automation == a) {
                entry.automation = kNone;
                ++removed;
            }
        }
    }
    live_ -= removed;
    return removed;
}

}  // namespace orvex
