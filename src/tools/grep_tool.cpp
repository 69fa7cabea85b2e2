// Grep: searches the text files under a root (their lines or their relative
// paths) for a regex or a literal text.
//
// Files are searched by a few worker threads while the calling thread walks
// the tree; only the calling thread asks whether the turn was stopped, and
// tells the workers through a flag. Each file is read in chunks and searched
// region by region, so memory follows the longest line and the result page,
// not the file or the tree.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_util.h"
#include "platform/file.h"
#include "tools/file_access.h"
#include "tools/file_tools.h"
#include "tools/glob_pattern.h"
#include "tools/result_page.h"
#include "tools/tool_params.h"
#include "core/tool_regex.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBinaryProbeBytes = 8192;
constexpr size_t kMaxWorkers = 8;
constexpr size_t kBatchSize = 64;
constexpr size_t kMaxQueuedBatches = 64;

enum class OutputMode { kContent, kFilesOnly, kCount };

struct GrepMatch {
    std::string path;
    int64_t line = 0;
    std::string text;
    bool text_truncated = false;

    bool operator<(const GrepMatch& other) const {
        const int c = path.compare(other.path);
        return c != 0 ? c < 0 : line < other.line;
    }
};

// Thrown inside a worker when the search is being abandoned.
struct SearchAborted {};

// The region search below looks for candidates in many lines at once; that
// finds every line that matches on its own only when the pattern cannot see
// past a line's ends. Lookarounds, absolute anchors, verbs and inline option
// changes could, so such patterns are searched line by line.
bool NeedsLineByLine(std::string_view pattern) {
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        const char c = pattern[i];
        const char next = pattern[i + 1];
        if (c == '\\') {
            if (std::string_view("AzZGK").find(next) != std::string_view::npos) return true;
            ++i;
        } else if (c == '(' && (next == '*' || (next == '?' && (i + 2 >= pattern.size() || pattern[i + 2] != ':')))) {
            return true;
        }
    }
    return false;
}

struct SearchSettings {
    const ToolRegex* regex = nullptr;
    bool target_path = false;
    OutputMode mode = OutputMode::kContent;
    size_t line_max_chars = 500;
    bool line_by_line = false;
    uint64_t keep = 0;
};

// What one searcher found; merged at the end.
struct SearchResults {
    uint64_t matched_lines = 0;
    uint64_t matched_files = 0;
    uint64_t skipped_lines = 0;  // lines the pattern was too costly to decide on
    SmallestItems<GrepMatch> matches;
    SmallestItems<std::string> files;
    explicit SearchResults(uint64_t keep) : matches(keep), files(keep) {}
    void merge(SearchResults&& other) {
        matched_lines += other.matched_lines;
        matched_files += other.matched_files;
        skipped_lines += other.skipped_lines;
        matches.merge(std::move(other.matches));
        files.merge(std::move(other.files));
    }
};

// A growable byte buffer that, unlike std::string, does not zero the room it
// reads into.
class ReadBuffer {
public:
    char* data() { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view(size_t length) const { return {data_.get(), length}; }
    // Room for n more bytes at the end.
    char* tail(size_t n) {
        if (size_ + n > capacity_) {
            const size_t capacity = std::max(size_ + n, capacity_ * 2);
            std::unique_ptr<char[]> grown(new char[capacity]);
            if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        return data_.get() + size_;
    }
    void commit(size_t n) { size_ += n; }
    void erase_front(size_t n) {
        std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }
    void clear() { size_ = 0; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

class GrepScanner {
public:
    GrepScanner(const SearchSettings& settings, std::function<void()> check_stop)
        : settings_(settings), matcher_(*settings.regex), check_stop_(std::move(check_stop)),
          results_(settings.keep) {}

    void scan(const std::string& full_path, const std::string& relative_path) {
        if (settings_.target_path) {
            if (matcher_.Find(relative_path)) add_file(relative_path, 1, {});
            return;
        }
        scan_content(full_path, relative_path);
    }

    SearchResults& results() { return results_; }

private:
    void add_file(const std::string& relative_path, uint64_t lines, std::vector<GrepMatch> matches) {
        results_.matched_lines += lines;
        ++results_.matched_files;
        results_.files.add(relative_path);
        for (GrepMatch& m : matches) {
            // A file's matches come in line order: once one is not kept, none after it is.
            if (!results_.matches.would_keep(m)) break;
            results_.matches.add(std::move(m));
        }
    }

    // Per-file state while a file is read.
    struct FileScan {
        const std::string* relative_path = nullptr;
        int64_t lines_before = 0;  // lines of earlier regions
        uint64_t matched_lines = 0;
        std::vector<GrepMatch> pending;  // first `keep` matches, line order
        bool searching = true;           // false once only the binary check remains
    };

    void record_line(FileScan& file, int64_t line_number, std::string_view line) {
        ++file.matched_lines;
        if (settings_.mode == OutputMode::kFilesOnly) {
            file.searching = false;  // one match decides; the rest is read only to rule out binary
            return;
        }
        if (settings_.mode != OutputMode::kContent || file.pending.size() >= settings_.keep) return;
        GrepMatch match;
        match.path = *file.relative_path;
        match.line = line_number;
        // A line that is not UTF-8 is shown decoded as Windows-1252.
        file_access::ShownText shown = file_access::show_text(line, true, settings_.line_max_chars);
        match.text = std::move(shown.text);
        if (shown.cut) {
            match.text += "...";
            match.text_truncated = true;
        }
        file.pending.push_back(std::move(match));
    }

    // Line feeds are counted for every line searched, so this runs over the
    // whole tree: 16 bytes at a time where the CPU allows.
    static size_t CountLineFeeds(std::string_view text) {
        size_t count = 0;
        size_t i = 0;
#if defined(__SSE2__)
        // Byte lanes count down by one per line feed (a match compares as -1)
        // for at most 255 blocks, then are summed.
        const __m128i line_feed = _mm_set1_epi8('\n');
        while (text.size() - i >= 16) {
            const size_t blocks = std::min<size_t>((text.size() - i) / 16, 255);
            __m128i lanes = _mm_setzero_si128();
            for (size_t b = 0; b < blocks; ++b, i += 16) {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
                lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, line_feed));
            }
            const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
            count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
        }
#endif
        for (; i < text.size(); ++i) count += text[i] == '\n';
        return count;
    }

    // Searches whole lines joined by line feeds (no carriage returns at
    // line ends). Line numbers continue from file.lines_before.
    void search_region(FileScan& file, std::string_view region) {
        if (settings_.line_by_line) {
            search_lines(file, region, 0, file.lines_before);
        } else {
            // Candidates from the whole region, each confirmed on its own line.
            size_t pos = 0;
            size_t counted_to = 0;
            int64_t number = file.lines_before;
            while (file.searching && pos <= region.size()) {
                const auto match = matcher_.Find(region, pos);
                if (!match && matcher_.GaveUp()) {
                    // One costly line must not hide the matches of the
                    // others: the rest of the region is searched line by line.
                    number += static_cast<int64_t>(CountLineFeeds(region.substr(counted_to, pos - counted_to)));
                    search_lines(file, region, pos, number);
                    break;
                }
                if (!match) break;
                const size_t at = match->offset;
                const void* prev = at > pos ? memrchr(region.data() + pos, '\n', at - pos) : nullptr;
                const size_t line_start = prev ? static_cast<size_t>(static_cast<const char*>(prev) - region.data()) + 1 : pos;
                const size_t line_end = std::min(region.find('\n', at), region.size());
                const std::string_view line = region.substr(line_start, line_end - line_start);
                number += static_cast<int64_t>(CountLineFeeds(region.substr(counted_to, line_start - counted_to)));
                counted_to = line_start;
                const bool within_line = at + match->length <= line_end;
                if (within_line || matcher_.Find(line)) record_line(file, number + 1, line);
                pos = line_end + 1;
            }
        }
        file.lines_before += static_cast<int64_t>(CountLineFeeds(region)) + 1;
    }

    // Searches the lines of region[from...] one by one; `number` is the count
    // of lines before `from`. A line on which the pattern still gives up is
    // skipped and counted.
    void search_lines(FileScan& file, std::string_view region, size_t from, int64_t number) {
        size_t pos = from;
        while (file.searching) {
            const size_t end = std::min(region.find('\n', pos), region.size());
            const std::string_view line = region.substr(pos, end - pos);
            ++number;
            if (matcher_.Find(line)) {
                record_line(file, number, line);
            } else if (matcher_.GaveUp()) {
                ++results_.skipped_lines;
            }
            if (end == region.size()) break;
            pos = end + 1;
        }
    }

    // Drops the carriage return that ends each line of a region (in place;
    // the region's last byte ends a line); returns the new length.
    static size_t DropLineEndCarriageReturns(char* data, size_t size) {
        if (std::memchr(data, '\r', size) == nullptr) return size;
        size_t out = 0;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\r' && (i + 1 == size || data[i + 1] == '\n')) continue;
            data[out++] = data[i];
        }
        return out;
    }

    void scan_content(const std::string& full_path, const std::string& relative_path) {
        // A file replaced by a FIFO meanwhile must not block.
        const UniqueFd opened = OpenRegularFileForReading(full_path);
        if (!opened.valid()) return;
        const int fd = opened.get();

        ReadBuffer& buffer = buffer_;
        buffer.clear();
        FileScan file;
        file.relative_path = &relative_path;
        bool bom_checked = false;
        bool any_text = false;
        size_t line_feed_search_from = 0;
        size_t probe_left = kBinaryProbeBytes;
        while (true) {
            // The first read is the binary probe; a zero byte in it ends the file at once.
            const size_t want = probe_left > 0 ? probe_left : file_access::kChunkSize;
            char* into = buffer.tail(want);
            const int64_t n = ReadSome(fd, into, want);
            if (n < 0) return;  // unreadable: skipped like a file that cannot be opened
            buffer.commit(static_cast<size_t>(n));
            if (std::memchr(into, '\0', static_cast<size_t>(n)) != nullptr) return;
            const bool at_eof = n == 0;
            if (probe_left > 0 && !at_eof) {
                probe_left -= std::min(probe_left, static_cast<size_t>(n));
                if (probe_left > 0) continue;  // a short read: finish the probe first
            } else if (!at_eof) {
                check_stop_();
            }
            probe_left = 0;

            if (!bom_checked && (buffer.size() >= 3 || at_eof)) {
                bom_checked = true;
                if (buffer.size() > 2 && buffer.view(3) == file_access::kUtf8Bom) buffer.erase_front(3);
            }
            if (!buffer.empty()) any_text = true;

            if (at_eof) {
                // The rest is the last line; an empty text has no lines at all.
                if (any_text && file.searching) {
                    search_region(file, buffer.view(DropLineEndCarriageReturns(buffer.data(), buffer.size())));
                }
                break;
            }
            if (!file.searching) {
                buffer.clear();  // only the binary check is left
                continue;
            }
            const void* last =
                memrchr(buffer.data() + line_feed_search_from, '\n', buffer.size() - line_feed_search_from);
            if (last == nullptr) {
                line_feed_search_from = buffer.size();
                continue;
            }
            const size_t last_lf = static_cast<size_t>(static_cast<const char*>(last) - buffer.data());
            search_region(file, buffer.view(DropLineEndCarriageReturns(buffer.data(), last_lf)));
            buffer.erase_front(last_lf + 1);
            line_feed_search_from = 0;
        }
        if (file.matched_lines > 0) add_file(relative_path, file.matched_lines, std::move(file.pending));
    }

    const SearchSettings& settings_;
    ToolRegex::Matcher matcher_;
    std::function<void()> check_stop_;
    SearchResults results_;
    ReadBuffer buffer_;
};

struct FileItem {
    std::string full_path;
    std::string relative_path;
};

// Files handed from the walking thread to the workers, in batches.
class FileQueue {
public:
    // False when the search is being abandoned.
    bool push(std::vector<FileItem> batch) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return batches_.size() < kMaxQueuedBatches || aborted_; });
        if (aborted_) return false;
        batches_.push_back(std::move(batch));
        items_.notify_one();
        return true;
    }
    std::optional<std::vector<FileItem>> pop() {
        std::unique_lock lock(mutex_);
        items_.wait(lock, [&] { return !batches_.empty() || closed_ || aborted_; });
        if (aborted_ || batches_.empty()) return std::nullopt;
        std::vector<FileItem> batch = std::move(batches_.front());
        batches_.pop_front();
        space_.notify_one();
        return batch;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items_.notify_all();
    }
    void abort() {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        items_.notify_all();
        space_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable items_;
    std::condition_variable space_;
    std::deque<std::vector<FileItem>> batches_;
    bool closed_ = false;
    bool aborted_ = false;
};

// Walks on the calling thread and searches on workers.
SearchResults SearchTree(const ToolRegistry::ToolContext& context, const SearchSettings& settings,
                         const fs::path& base, const ToolRegex* glob_filter) {
    std::optional<ToolRegex::Matcher> glob_matcher;
    if (glob_filter != nullptr) glob_matcher.emplace(*glob_filter);
    const auto accepted = [&](const std::string& relative) { return !glob_matcher || glob_matcher->FullMatch(relative); };

    if (settings.target_path) {
        // Nothing is read: matching paths is cheap enough for one thread.
        GrepScanner scanner(settings, [] {});
        walk_directory(base, true, [&] { file_access::throw_if_cancelled(context); },
                       [&](const std::string& full, const std::string& relative) {
                           if (accepted(relative)) scanner.scan(full, relative);
                       });
        return std::move(scanner.results());
    }

    FileQueue queue;
    std::atomic<bool> stop{false};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    size_t running = 0;
    std::exception_ptr failure;

    const size_t worker_count =
        std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
    std::vector<std::unique_ptr<GrepScanner>> scanners;
    for (size_t i = 0; i < worker_count; ++i) {
        scanners.push_back(std::make_unique<GrepScanner>(settings, [&stop] {
            if (stop.load(std::memory_order_relaxed)) throw SearchAborted{};
        }));
    }
    std::vector<std::thread> workers;
    const auto finish = [&] {
        queue.abort();
        for (auto& worker : workers) worker.join();
        workers.clear();
    };
    struct JoinOnExit {
        const std::function<void()> run;
        ~JoinOnExit() { run(); }
    } join_on_exit{[&] {
        stop = true;
        finish();
    }};

    running = worker_count;
    for (size_t i = 0; i < worker_count; ++i) {
        workers.emplace_back([&, scanner = scanners[i].get()] {
            try {
                while (auto batch = queue.pop()) {
                    for (const FileItem& item : *batch) {
                        if (stop.load(std::memory_order_relaxed)) throw SearchAborted{};
                        scanner->scan(item.full_path, item.relative_path);
                    }
                }
            } catch (const SearchAborted&) {
            } catch (...) {
                {
                    std::lock_guard lock(done_mutex);
                    if (!failure) failure = std::current_exception();
                    stop = true;
                }
                // The walker may be blocked on a full queue that no worker drains any more.
                queue.abort();
            }
            std::lock_guard lock(done_mutex);
            --running;
            done_cv.notify_all();
        });
    }

    std::vector<FileItem> batch;
    try {
        walk_directory(base, true,
                       [&] {
                           file_access::throw_if_cancelled(context);
                           // A worker failed: no point in walking on.
                           if (stop.load(std::memory_order_relaxed)) throw SearchAborted{};
                       },
                       [&](const std::string& full, const std::string& relative) {
                           if (!accepted(relative)) return;
                           batch.push_back({full, relative});
                           if (batch.size() == kBatchSize) {
                               if (!queue.push(std::move(batch))) throw SearchAborted{};
                               batch.clear();
                           }
                       });
        if (!batch.empty()) queue.push(std::move(batch));
    } catch (const SearchAborted&) {
        // Only a worker's failure aborts the walk; it is rethrown below.
    }
    queue.close();

    // Wait for the workers, still watching for a stop of the turn.
    {
        std::unique_lock lock(done_mutex);
        while (running > 0) {
            if (done_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return running == 0; })) break;
            lock.unlock();
            file_access::throw_if_cancelled(context);
            lock.lock();
        }
    }
    finish();
    if (failure) std::rethrow_exception(failure);

    SearchResults results(settings.keep);
    for (auto& scanner : scanners) results.merge(std::move(scanner->results()));
    return results;
}

}  // namespace

std::string RunGrepTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params) {
    const std::string pattern = params.value("pattern", std::string());
    if (pattern.empty()) throw std::runtime_error("Missing required parameter: pattern");
    const std::string target = params.value("target", std::string("content"));
    const std::string output_mode = params.value("output_mode", std::string("content"));
    const std::string path_text = params.value("path", std::string("."));
    const bool is_regex = params.value("isRegex", true);
    const int limit = std::clamp(read_int_param(params, "limit", 50), 1, 200);
    PageWindow page(read_int_param(params, "offset", 1), limit);
    const int line_max_chars = std::clamp(read_int_param(params, "line_max_chars", 500), 32, 2000);
    const std::string glob = params.value("glob", std::string());

    if (target != "content" && target != "path") {
        throw std::runtime_error("Invalid target: " + target + " (expected content|path)");
    }
    SearchSettings settings;
    if (output_mode == "content") {
        settings.mode = OutputMode::kContent;
    } else if (output_mode == "files_only") {
        settings.mode = OutputMode::kFilesOnly;
    } else if (output_mode == "count") {
        settings.mode = OutputMode::kCount;
    } else {
        throw std::runtime_error("Invalid output_mode: " + output_mode + " (expected content|files_only|count)");
    }

    const SearchRoot root = resolve_search_root(path_text);

    const std::string expression = is_regex ? pattern : file_access::escape_regex(pattern);
    settings.target_path = target == "path";
    std::optional<ToolRegex> regex;
    try {
        // Content is searched a region at a time, hence multiline; paths one at a time.
        const uint32_t flags = settings.target_path ? ToolRegex::kCaseless : ToolRegex::kCaseless | ToolRegex::kMultiline;
        regex.emplace(expression, flags);
    } catch (const RegexCompileError& e) {
        throw std::runtime_error(std::string("Invalid regex pattern: ") + e.what());
    }
    std::optional<ToolRegex> glob_filter;
    if (!glob.empty()) {
        try {
            glob_filter.emplace(glob_to_regex(glob), ToolRegex::kCaseless | ToolRegex::kDotAll | ToolRegex::kWhole);
        } catch (const RegexCompileError&) {
            throw std::runtime_error("Invalid glob pattern");
        }
    }
    settings.regex = &*regex;
    settings.line_max_chars = static_cast<size_t>(line_max_chars);
    settings.line_by_line = is_regex && NeedsLineByLine(pattern);
    settings.keep = settings.mode == OutputMode::kCount ? 0 : page.keep();

    std::optional<SearchResults> results;
    if (root.is_file) {
        const std::string relative = root_file_relative_path(root.path);
        GrepScanner scanner(settings, [&] { file_access::throw_if_cancelled(context); });
        if (!glob_filter || ToolRegex::Matcher(*glob_filter).FullMatch(relative)) scanner.scan(root.path.string(), relative);
        results.emplace(std::move(scanner.results()));
    } else {
        results.emplace(SearchTree(context, settings, root.path, glob_filter ? &*glob_filter : nullptr));
    }

    nlohmann::json out = nlohmann::json::object();
    out["path"] = path_text;
    out["pattern"] = pattern;
    out["target"] = target;
    if (results->skipped_lines > 0) {
        out["skipped_lines"] = results->skipped_lines;
        out["warning"] = std::to_string(results->skipped_lines) +
                         " line(s) skipped: the pattern is too costly to match on them";
    }
    if (settings.mode == OutputMode::kCount) {
        out["count"] = results->matched_lines;
        return DumpJson(out);
    }
    out["output_mode"] = output_mode;
    // Paths that matched by name carry no lines; "content" lists them as files_only does.
    if (settings.mode == OutputMode::kFilesOnly || settings.target_path) {
        page.write(out, results->matched_files, results->files.take_sorted(), [](const std::string& p) { return p; });
    } else {
        page.write(out, results->matched_lines, results->matches.take_sorted(), [](const GrepMatch& m) {
            return nlohmann::json{{"line", m.line}, {"path", m.path}, {"text", m.text}, {"text_truncated", m.text_truncated}};
        });
    }
    return DumpJson(out);
}

}  // namespace orvex
