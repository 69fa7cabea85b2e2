/*
 * Reads a confined command's standard error for kill and pkill lines ending in "Operation not
 * permitted" and builds the note that names their targets. ReportedRefusedSignals splits the text
 * into lines and hands each one to refused_target. That function tries each known wording in turn,
 * and target_at reads the number that follows the wording's prefix. RefusedSignalsNote formats the
 * list ReportedRefusedSignals returns.
 */
#include "confinement/refused_signals.h"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

namespace orvex {
namespace {

// Longer lines are no error messages of kill.
constexpr size_t kMaxLineBytes = 1024;
// Once this many distinct targets are kept, the line loop stops reading.
constexpr size_t kMaxTargets = 256;

constexpr std::string_view kRefused = "Operation not permitted";

// Where each wording puts the target: the text before it and what follows
// it up to the error.
struct Shape {
    std::string_view before;
    std::array<std::string_view, 2> after;
};
// Shapes are tried in order. A wording with a single ending lists it twice. For example, "kill:
// (1234) - Operation not permitted" matches the first shape through ") - " and gives 1234.
constexpr Shape kShapes[] = {
    {"kill: (", {") - ", "): "}},
    {"sending signal to ", {" failed: ", " failed: "}},
    {"killing pid ", {" failed: ", " failed: "}},
};

// The number at `at` (a leading '-' for a group) when `line` goes on with
// one of `after`; nullopt otherwise. A number out of range names nothing.
std::optional<int> target_at(std::string_view line, size_t at, const std::array<std::string_view, 2>& after) {
    bool group = false;
    if (at < line.size() && line[at] == '-') {
        group = true;
        ++at;
    }
    long long value = 0;
    size_t digits = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        // More than ten digits cannot fit an int, so reading stops early. A ten-digit value above
        // INT_MAX is rejected below.
        if (++digits > 10) return std::nullopt;
        value = value * 10 + (line[at] - '0');
        ++at;
    }
    // A returned target is never zero. "(0)" and "(-0)" give nullopt.
    if (digits == 0 || value <= 0 || value > INT_MAX) return std::nullopt;
    const std::string_view rest = line.substr(at);
    if (std::none_of(after.begin(), after.end(), [&](std::string_view text) { return rest.starts_with(text); })) {
        return std::nullopt;
    }
    // For example, "kill: (-1234) - ..." gives -1234, a process group.
    return group ? -static_cast<int>(value) : static_cast<int>(value);
}

std::optional<int> refused_target(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.ends_with(kRefused)) return std::nullopt;
    for (const Shape& shape : kShapes) {
        // Only the first occurrence of each prefix is read. If the number there does not parse,
        // the next shape is tried.
        const size_t at = line.find(shape.before);
        if (at == std::string_view::npos) continue;
        if (std::optional<int> target = target_at(line, at + shape.before.size(), shape.after)) return target;
    }
    return std::nullopt;
}

}  // namespace

std::vector<int> ReportedRefusedSignals(std::string_view standard_error) {
    std::vector<int> targets;
    size_t start = 0;
    while (start < standard_error.size() && targets.size() < kMaxTargets) {
        size_t end = standard_error.find('\n', start);
        if (end == std::string_view::npos) end = standard_error.size();
        const std::string_view line = standard_error.substr(start, end - start);
        // Skipping past the newline makes a last line without one end the loop.
        start = end + 1;
        // Overlong lines are skipped whole, not cut, so they add nothing.
        if (line.size() > kMaxLineBytes) continue;
        const std::optional<int> target = refused_target(line);
        // Duplicates are dropped, and the first report keeps its place. A linear search is enough
        // with at most kMaxTargets entries.
        if (target && std::find(targets.begin(), targets.end(), *target) == targets.end()) {
            targets.push_back(*target);
        }
    }
    return targets;
}

std::string RefusedSignalsNote(const std::vector<int>& targets) {
    if (targets.empty()) return {};
    std::string note = kRefusedSignalsNoteHead;
    // For example, seven targets name the first five and end with " and 2 more".
    const size_t named = std::min(targets.size(), kMaxNamedRefusedSignals);
    for (size_t i = 0; i < named; ++i) {
        if (i > 0) note += ", ";
        if (targets[i] < 0) note += "group ";
        // A group is written as "group 1234", its magnitude taken through long long.
        note += std::to_string(targets[i] < 0 ? -static_cast<long long>(targets[i]) : targets[i]);
    }
    if (targets.size() > named) note += " and " + std::to_string(targets.size() - named) + " more";
    note +=
        ". The confinement refuses signals to processes that earlier calls started; a call with the shell tool's "
        "`unconfined` parameter can send them, which asks the user for approval.";
    return note;
}

}  // namespace orvex
