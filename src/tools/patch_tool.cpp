/*
 * Implements a file-editing tool with two modes, chosen by RunPatchTool from the "mode" parameter,
 * which defaults to replace. Replace mode reads one file, finds old_string, and writes the file
 * back atomically. The match is exact first, and falls back to a regex in which each run of white
 * space matches any run of white space. Patch mode parses a multi-file patch text into
 * PatchOperations. It loads each file once into a PatchWorkingSet keyed by resolved path and
 * applies every operation in memory, in order. Only after all operations succeed does it check
 * followed links and write or remove the files whose contents changed.
 */
#include "tools/patch_tool.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/json_util.h"
#include "tools/file_access.h"
#include "tools/file_tools.h"
#include "core/tool_regex.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

bool IsSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a view into the same buffer with ASCII white space removed at both ends, so the source
// string must outlive the result.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpaceByte(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpaceByte(text.back())) text.remove_suffix(1);
    return text;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

constexpr std::string_view kBeginMarker = "*** Begin Patch";
constexpr std::string_view kEndMarker = "*** End Patch";
constexpr std::string_view kUpdateHeader = "*** Update File:";
constexpr std::string_view kAddHeader = "*** Add File:";
constexpr std::string_view kDeleteHeader = "*** Delete File:";

// Used by the hunk reader in parse_patch to see where one operation's lines end.
bool IsOperationHeader(std::string_view trimmed) {
    return StartsWith(trimmed, kUpdateHeader) || StartsWith(trimmed, kAddHeader) || StartsWith(trimmed, kDeleteHeader);
}

// The text with each span replaced by `replacement` (spans ascending, disjoint).
std::string ReplaceSpans(std::string_view text, const std::vector<MatchSpan>& spans, std::string_view replacement) {
    std::string out;
    out.reserve(text.size() + spans.size() * replacement.size());
    size_t pos = 0;
    for (const MatchSpan& span : spans) {
        // The spans must be ascending and disjoint, or span.offset - pos underflows. For example,
        // "abab" with spans {0,1} and {2,1} and replacement "X" becomes "XbXb".
        out.append(text.substr(pos, span.offset - pos));
        out.append(replacement);
        pos = span.offset + span.length;
    }
    out.append(text.substr(pos));
    return out;
}

// Matches of a needle, counted without listing when the needle is empty:
// that needle matches before every byte and at the end, which for a large
// file would be a list as long as the file.
struct NeedleMatches {
    std::vector<MatchSpan> spans;
    size_t count = 0;
};

NeedleMatches MatchNeedle(std::string_view text, std::string_view needle) {
    // An empty needle counts text.size() + 1 positions without listing them, so "ab" gives a count
    // of 3 and no spans.
    if (needle.empty()) return {{}, text.size() + 1};
    // find_matches may return fuzzy spans, so a span's length can differ from the needle's.
    NeedleMatches result{find_matches(text, needle), 0};
    result.count = result.spans.size();
    return result;
}

std::string ReplaceMatches(std::string_view text, const NeedleMatches& matches, std::string_view replacement) {
    // Spans are only empty with a nonzero count for an empty needle. For example, "ab" with
    // replacement "-" gives "-a-b-".
    if (!matches.spans.empty() || matches.count == 0) return ReplaceSpans(text, matches.spans, replacement);
    // Empty needle: the replacement before every byte and at the end.
    std::string out;
    out.reserve(text.size() + (text.size() + 1) * replacement.size());
    for (const char c : text) {
        out.append(replacement);
        out.push_back(c);
    }
    out.append(replacement);
    return out;
}

std::string RunReplaceMode(const ToolRegistry::ToolContext& context, const nlohmann::json& params) {
    // contains only checks that the key exists; a non-string value still throws inside
    // get<std::string> below.
    if (!params.contains("path") || !params.contains("old_string") || !params.contains("new_string")) {
        throw std::runtime_error("Missing required parameters: path, old_string, new_string");
    }
    const std::string path_text = params.at("path").get<std::string>();
    const std::string old_string = file_access::remove_carriage_returns(params.at("old_string").get<std::string>());
    const std::string new_string = file_access::remove_carriage_returns(params.at("new_string").get<std::string>());
    const bool replace_all = params.value("replace_all", false);

    const ResolvedToolTarget target = file_access::judged_tool_target(context, path_text);
    const fs::path& path = target.path;
    const std::string text = file_access::read_text_file(path, path_text, context);
    // Checked after the read and before any matching or writing, so a cancelled call leaves the
    // file untouched.
    file_access::throw_if_cancelled(context);

    const NeedleMatches matches = MatchNeedle(text, old_string);
    // An empty old_string never reports zero matches. On an empty file its count is 1, which
    // inserts new_string. On a file of n bytes its count is n + 1, which is rejected unless
    // replace_all is set.
    if (matches.count == 0) throw std::runtime_error("Could not find match for old_string in " + path_text);
    if (matches.count > 1 && !replace_all) {
        throw std::runtime_error("Found " + std::to_string(matches.count) +
                                 " matches. Provide more context or use replace_all=true");
    }
    const std::string updated = ReplaceMatches(text, matches, new_string);
    // Links are confirmed after the new text is computed and immediately before the write.
    file_access::confirm_followed_links(target);
    file_access::write_file_atomic(path, updated, context);
    // Without replace_all the count must already be 1, so the fixed 1 equals matches.count.
    return DumpJson({{"mode", "replace"},
                     {"ok", true},
                     {"path", path_text},
                     {"replace_all", replace_all},
                     {"replacements", replace_all ? matches.count : size_t{1}}});
}

// Files of one patch-mode call, keyed by the path judged for their text (the
// resolved, canonical path), so two spellings of one file share one entry
// and one commit.
class PatchWorkingSet {
public:
    // initial is the content at first load, and nullopt when read_file_for_change returned
    // nothing, which is treated as an absent file. current starts equal to initial and is changed
    // by each operation; it becomes nullopt after a Delete.
    struct Entry {
        fs::path path;
        std::optional<std::string> initial;
        std::optional<std::string> current;
        // The targets judged for each spelling, with the dangling links
        // each was followed through.
        std::vector<ResolvedToolTarget> targets;
    };

    explicit PatchWorkingSet(const ToolRegistry::ToolContext& context) : context_(context) {}

    // Only the first load of a key reads from disk. Later loads reuse the entry, so a later
    // operation on the same file sees the edits of earlier ones. Every call still appends its
    // judged target, so links followed by each spelling are confirmed before writing.
    std::string load_file(const std::string& path_text) {
        ResolvedToolTarget target = file_access::judged_tool_target(context_, path_text);
        std::string key = target.path.string();
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            Entry entry{target.path, std::nullopt, std::nullopt, {}};
            if (auto bytes = file_access::read_file_for_change(target.path, "Failed to open: " + path_text, context_)) {
                // A UTF-8 BOM and carriage returns are removed before patching, to match the
                // carriage-return-free hunk text. The written file therefore has neither.
                entry.initial = file_access::remove_carriage_returns(file_access::strip_utf8_bom(std::move(*bytes)));
                entry.current = entry.initial;
            }
            it = entries_.emplace(key, std::move(entry)).first;
        }
        it->second.targets.push_back(std::move(target));
        touched_.insert(key);
        return key;
    }

    // Throws std::out_of_range for a key that load_file has not returned.
    Entry& entry(const std::string& key) { return entries_.at(key); }
    const std::set<std::string>& touched() const { return touched_; }

private:
    const ToolRegistry::ToolContext& context_;
    std::map<std::string, Entry> entries_;
    std::set<std::string> touched_;
};

// Keeps the lines whose first byte is one of the two prefixes and drops that byte. parse_patch
// rejects empty hunk lines, so line[0] is in range. For example, the hunk [" a", "-b", "+c"] gives
// old text from "a","b" and new text from "a","c".
std::string StripPrefixes(const std::vector<std::string>& hunk, char keep_a, char keep_b) {
    std::vector<std::string> lines;
    for (const std::string& line : hunk) {
        if (line[0] == keep_a || line[0] == keep_b) lines.push_back(line.substr(1));
    }
    return file_access::join_lines(lines);
}

std::string RunPatchMode(const ToolRegistry::ToolContext& context, const nlohmann::json& params) {
    const auto patch_it = params.find("patch");
    if (patch_it == params.end() || !patch_it->is_string()) throw std::runtime_error("Missing required parameter: patch");
    // The whole patch is parsed first, so a syntax error fails the call before any file is read.
    const std::vector<PatchOperation> operations = parse_patch(patch_it->get_ref<const std::string&>());

    PatchWorkingSet working_set(context);
    for (const PatchOperation& op : operations) {
        file_access::throw_if_cancelled(context);
        const std::string key = working_set.load_file(op.path);
        // Any throw here aborts the call while every change is still in memory, so nothing has
        // been written yet.
        apply_patch_operation(op, working_set.entry(key).current);
    }

    std::vector<PatchWorkingSet::Entry*> changed;
    for (const std::string& key : working_set.touched()) {
        PatchWorkingSet::Entry& entry = working_set.entry(key);
        // A file counts as changed when its existence or its text differs from the first load.
        // Adding then deleting the same file leaves both values nullopt, so nothing is written for
        // it.
        if (entry.initial.has_value() != entry.current.has_value() ||
            (entry.initial && *entry.initial != *entry.current)) {
            changed.push_back(&entry);
        }
    }
    // A link followed to any of the files that changed since the check
    // fails the call before the first file is written.
    for (const PatchWorkingSet::Entry* entry : changed) {
        for (const ResolvedToolTarget& target : entry->targets) file_access::confirm_followed_links(target);
    }

    nlohmann::json modified = nlohmann::json::array();
    nlohmann::json created = nlohmann::json::array();
    nlohmann::json deleted = nlohmann::json::array();
    // touched() is an ordered set, so files are written or removed in lexicographic order of their
    // resolved paths.
    for (PatchWorkingSet::Entry* changed_entry : changed) {
        file_access::throw_if_cancelled(context);
        PatchWorkingSet::Entry& entry = *changed_entry;
        // Resolved paths are already absolute with forward slashes here.
        const std::string display = entry.path.string();
        if (!entry.current) {
            file_access::remove_file(entry.path);
            deleted.push_back(display);
            continue;
        }
        file_access::write_file_atomic(entry.path, *entry.current, context);
        (entry.initial ? modified : created).push_back(display);
    }
    // "diff" is always empty in this mode.
    return DumpJson({{"diff", ""},
                     {"files_created", std::move(created)},
                     {"files_deleted", std::move(deleted)},
                     {"files_modified", std::move(modified)},
                     {"mode", "patch"},
                     {"ok", true}});
}

}  // namespace

// Escapes every non-space byte and turns each run of white space into one \s+. For example, "a \t
// b" becomes "a\s+b". An empty needle gives an empty pattern.
std::string build_fuzzy_pattern(std::string_view needle) {
    std::string out;
    bool in_space = false;
    for (const char c : needle) {
        if (IsSpaceByte(c)) {
            if (!in_space) out += "\\s+";
            in_space = true;
            continue;
        }
        in_space = false;
        out += file_access::escape_regex(std::string_view(&c, 1));
    }
    return out;
}

std::vector<MatchSpan> find_matches(std::string_view text, std::string_view needle) {
    std::vector<MatchSpan> spans;
    size_t pos = 0;
    // Exact matches are taken left to right without overlap. An empty needle advances by one byte,
    // so "ab" yields offsets 0, 1 and 2. The size test stops once the rest of the text is shorter
    // than the needle.
    while (pos <= text.size() && text.size() - pos >= needle.size()) {
        const size_t found = text.find(needle, pos);
        if (found == std::string_view::npos) break;
        spans.push_back({found, needle.size()});
        pos = found + (needle.empty() ? 1 : needle.size());
    }
    // The fuzzy search runs only when there are no exact hits, so exact matches always take
    // precedence.
    if (!spans.empty()) return spans;

    std::optional<ToolRegex> regex;
    try {
        regex.emplace(build_fuzzy_pattern(needle), ToolRegex::kNone);
    } catch (const RegexCompileError&) {
        throw std::runtime_error("Failed to compile fuzzy match pattern");
    }
    ToolRegex::Matcher matcher(*regex);
    pos = 0;
    while (pos <= text.size()) {
        const auto match = matcher.Find(text, pos);
        if (!match) break;
        spans.push_back({match->offset, match->length});
        pos = match->offset + match->length;
        // A zero-length match would repeat forever at the same offset. The loop also skips UTF-8
        // continuation bytes, which have the form 10xxxxxx.
        if (match->length == 0) {
            // Step over one whole character so the next search starts on a boundary.
            ++pos;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        }
    }
    return spans;
}

// Reads the patch format: optional blank lines, the begin marker, one or more operations, the end
// marker, and then only blank lines. Update and Add operations collect prefixed lines into hunks
// separated by "@@" lines.
std::vector<PatchOperation> parse_patch(std::string_view patch_text) {
    const std::vector<std::string> lines = file_access::split_lines(file_access::remove_carriage_returns(std::string(patch_text)));
    if (lines.empty()) throw std::runtime_error("Invalid patch: empty input");

    size_t i = 0;
    while (i < lines.size() && Trim(lines[i]).empty()) ++i;
    if (i == lines.size() || Trim(lines[i]) != kBeginMarker) {
        throw std::runtime_error("Invalid patch: missing '*** Begin Patch'");
    }
    ++i;

    std::vector<PatchOperation> operations;
    while (true) {
        if (i == lines.size()) throw std::runtime_error("Invalid patch: missing '*** End Patch'");
        const std::string_view trimmed = Trim(lines[i]);
        if (trimmed.empty()) {
            ++i;
            continue;
        }
        if (trimmed == kEndMarker) {
            for (++i; i < lines.size(); ++i) {
                if (!Trim(lines[i]).empty()) throw std::runtime_error("Invalid patch: unexpected content after end marker");
            }
            if (operations.empty()) throw std::runtime_error("Invalid patch: no file operations");
            return operations;
        }
        PatchOperation op;
        std::string_view header;
        if (StartsWith(trimmed, kUpdateHeader)) {
            op.kind = PatchOperationKind::Update;
            header = kUpdateHeader;
        } else if (StartsWith(trimmed, kAddHeader)) {
            op.kind = PatchOperationKind::Add;
            header = kAddHeader;
        } else if (StartsWith(trimmed, kDeleteHeader)) {
            op.kind = PatchOperationKind::Delete;
            header = kDeleteHeader;
        } else {
            throw std::runtime_error("Invalid patch line: " + lines[i]);
        }
        // The path is the trimmed rest of the header line, so "*** Add File:  a.txt " gives
        // "a.txt".
        op.path = std::string(Trim(trimmed.substr(header.size())));
        if (op.path.empty()) throw std::runtime_error("Invalid patch: operation missing file path");
        ++i;

        // Delete takes no lines. Any non-blank line that follows it must be another header or the
        // end marker, or the next pass through the loop throws "Invalid patch line".
        if (op.kind != PatchOperationKind::Delete) {
            std::vector<std::string> hunk;
            for (; i < lines.size(); ++i) {
                const std::string& line = lines[i];
                const std::string_view line_trimmed = Trim(line);
                // Markers are matched on the trimmed line, so an indented header or end marker
                // also ends the hunk.
                if (line_trimmed == kEndMarker || IsOperationHeader(line_trimmed)) break;
                // Anything after "@@" is ignored; the line only closes the current hunk.
                if (StartsWith(line_trimmed, "@@")) {
                    if (!hunk.empty()) op.hunks.push_back(std::move(hunk));
                    hunk.clear();
                    continue;
                }
                // The prefix is checked on the untrimmed line, so a blank context line must be
                // written as a single space; a truly empty line is rejected.
                if (line.empty() || (line[0] != ' ' && line[0] != '+' && line[0] != '-')) {
                    throw std::runtime_error("Invalid patch hunk line: expected prefix ' ', '+', or '-'");
                }
                hunk.push_back(line);
            }
            if (!hunk.empty()) op.hunks.push_back(std::move(hunk));
            // Only Update requires hunks; an Add with none creates the file from an empty list of
            // lines.
            if (op.kind == PatchOperationKind::Update && op.hunks.empty()) {
                throw std::runtime_error("Invalid patch: missing hunks for file " + op.path);
            }
        }
        operations.push_back(std::move(op));
    }
}

void apply_patch_operation(const PatchOperation& op, std::optional<std::string>& content) {
    switch (op.kind) {
        case PatchOperationKind::Delete:
            if (!content) throw std::runtime_error("Delete failed: file not found: " + op.path);
            content.reset();
            return;
        case PatchOperationKind::Add: {
            if (content) throw std::runtime_error("Add failed: file already exists: " + op.path);
            std::vector<std::string> lines;
            for (const auto& hunk : op.hunks) {
                for (const std::string& line : hunk) {
                    // Context lines with a ' ' prefix are accepted in an Add and become content
                    // like '+' lines.
                    if (line[0] != '+' && line[0] != ' ') {
                        throw std::runtime_error("Add failed: invalid '-' line in add hunk for " + op.path);
                    }
                    lines.push_back(line.substr(1));
                }
            }
            content = file_access::join_lines(lines);
            return;
        }
        case PatchOperationKind::Update: {
            if (!content) throw std::runtime_error("Update failed: file not found: " + op.path);
            for (const auto& hunk : op.hunks) {
                // Hunks apply in sequence to the already updated content, and each must match
                // exactly once, either exactly or fuzzily. A hunk with only '+' lines has an empty
                // old text: it is ambiguous on a non-empty file and inserts its text into an empty
                // one.
                const std::string old_text = StripPrefixes(hunk, ' ', '-');
                const std::string new_text = StripPrefixes(hunk, ' ', '+');
                const NeedleMatches matches = MatchNeedle(*content, old_text);
                if (matches.count == 0) throw std::runtime_error("Patch hunk not found in file: " + op.path);
                if (matches.count > 1) throw std::runtime_error("Patch hunk is ambiguous in file: " + op.path);
                content = ReplaceMatches(*content, matches, new_text);
            }
            return;
        }
    }
}

std::string RunPatchTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params) {
    // A missing "mode" selects replace. value throws a nlohmann type error when "mode" is present
    // but not a string.
    const std::string mode = params.value("mode", std::string("replace"));
    if (mode == "replace") return RunReplaceMode(context, params);
    if (mode == "patch") return RunPatchMode(context, params);
    throw std::runtime_error("Unknown mode: " + mode);
}

}  // namespace orvex
