/*
 * Loads a folder of resources, such as skills, from a JSON list file whose entries name
 * subfolders, each holding an entry file with optional front matter. A ResourceKind supplies the
 * file names, the list reader, the file parser and every log format, and ResourceLoader combines
 * these with the free helpers: read the list, resolve each entry to a file inside the folder,
 * parse it, then apply the OS and config-path gating. Results are cached per normalised absolute
 * folder key under cache_mutex_. A DirectoryWatcher per key marks the cache dirty and runs the
 * registered change callbacks on its own thread. Watcher slots removed while a callback may still
 * be running are parked and stopped later. StopWatchers, which the destructor also runs, ends
 * watching for good.
 */
#include "extensions/resource_loader.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/directory_watcher.h"
#include "core/json_util.h"
#include "core/text_encoding.h"
#include "core/utils.h"
#include "extensions/front_matter.h"
#include "platform/file.h"
#include "platform/system_info.h"

namespace fs = std::filesystem;

namespace orvex {
namespace {

// Text arguments are names, paths and errors from folders someone else may
// have filled (a cloned workspace): each is shown escaped and bounded.
template <typename Arg>
decltype(auto) ShownInLog(Arg&& arg) {
    // std::string, string_view and C strings are escaped. Numbers and other values pass through
    // unchanged.
    if constexpr (std::is_convertible_v<const std::decay_t<Arg>&, std::string_view>) {
        return EscapedForLog(std::string_view(arg));
    } else {
        return std::forward<Arg>(arg);
    }
}

template <typename... Args>
void Log(const Logger& logger, spdlog::level::level_enum level, const char* text, Args&&... args) {
    // A null logger or null format logs nothing. fmt::runtime is needed because the formats come
    // from kind_ at run time, so they are not checked against the arguments when compiling.
    if (logger && text) logger->log(level, fmt::runtime(text), ShownInLog(std::forward<Args>(args))...);
}

// The type of what is at `path`; not_found for a missing path, and a thrown
// filesystem_error (named `what`) for every other error.
fs::file_type TypeAt(const fs::path& path, const char* what) {
    std::error_code ec;
    // fs::status follows links, so a dangling symlink reports not_found and is treated as missing
    // rather than as an error.
    fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) return fs::file_type::not_found;
    if (ec) throw fs::filesystem_error(what, path, ec);
    return st.type();
}

bool PathExists(const fs::path& path) { return TypeAt(path, "exists") != fs::file_type::not_found; }

// A list entry's id or name becomes one path component: never absolute,
// never a separator, never "." or "..".
bool IsSafeFolderName(const std::string& name) {
    // An empty name passes because the lookup loop below skips empty names. A separator rejects
    // "a/b" and "../x", and ".." alone is rejected explicitly.
    if (name.empty()) return true;
    if (name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Whether `inner` stays strictly inside `outer` once links are resolved.
bool StaysInside(const fs::path& outer, const fs::path& inner) {
    std::error_code ec;
    fs::path root = fs::canonical(outer, ec);
    if (ec) return false;
    fs::path child = fs::canonical(inner, ec);
    if (ec) return false;
    // Both paths are canonical, so whole components are compared. With root /a/b: /a/b/c is
    // inside, /a/b itself is not (c reaches the end), and /a/bc is not, because "bc" differs from
    // "b". A path that cannot be resolved counts as outside.
    auto [r, c] = std::mismatch(root.begin(), root.end(), child.begin(), child.end());
    return r == root.end() && c != child.end();
}

std::string RunningPlatformName() {
    // The kernel name is lowercased, so "Linux" becomes "linux" and "Darwin" becomes "darwin". An
    // empty name falls back to "linux".
    std::string name = KernelName();
    if (name.empty()) return "linux";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return name;
}

}  // namespace

bool ReadResourceList(const fs::path& path, const char* list_member, const char* invalid_format_text,
                      std::vector<SkillListEntry>& out, const Logger& logger) {
    // Not a regular file (a FIFO would block), or too large: unreadable.
    const std::optional<std::string> text = ReadRegularFile(path, kMaxDocumentFileBytes);
    // The file is absent, not a regular file, or over kMaxDocumentFileBytes.
    if (!text) return false;
    try {
        // Strict JSON; the reader skips a leading UTF-8 byte-order mark.
        const nlohmann::json doc = ParseJson(*text);
        if (!doc.is_object() || !doc.contains(list_member) || !doc.at(list_member).is_array()) {
            Log(logger, spdlog::level::warn, invalid_format_text, path.string());
            return false;
        }
        // Entries are appended to `out`, which is never cleared. If a later element throws, for
        // example an "id" that is not a string, the entries already pushed stay, yet the call
        // returns false.
        for (const auto& element : doc.at(list_member)) {
            if (!element.is_object()) continue;
            SkillListEntry entry;
            if (auto it = element.find("id"); it != element.end()) entry.id = it->get<std::string>();
            if (auto it = element.find("name"); it != element.end()) entry.name = it->get<std::string>();
            if (auto it = element.find("enabled"); it != element.end()) entry.enabled = it->get<bool>();
            // An entry with neither an id nor a name cannot be located on disk, so it is dropped.
            if (!entry.id.empty() || !entry.name.empty()) out.push_back(std::move(entry));
        }
        return true;
    } catch (const std::exception& e) {
        Log(logger, spdlog::level::warn, "Failed to parse {}: {}", path.string(), JsonErrorText(e));
        return false;
    }
}

SkillEntry ReadResourceText(const std::string& bytes, const char* frontmatter_warning, const Logger& logger,
                            const ResourceKeyReader& read_keys, ResourceTextDecoding decoding) {
    // Never fatal: text saved in the Windows code page is converted, so the
    // skill's name and description can go into every request.
    const std::string text =
        decoding == ResourceTextDecoding::kByteOrderMark ? DecodeDocumentText(bytes) : Utf8OrWindows1252(bytes);
    SkillEntry entry;
    FrontMatterSplit split = SplitFrontMatter(text);
    // Without front matter read_keys is never called, and every key keeps its default.
    if (split.found) {
        try {
            read_keys(split.block, entry);
        } catch (const std::exception& e) {
            // Keys read before the error stay; the rest keep their defaults.
            Log(logger, spdlog::level::warn, frontmatter_warning, e.what());
        }
    }
    entry.body = std::move(split.body);
    return entry;
}

SkillEntry ParseResourceFile(const fs::path& path, const char* open_error, const char* frontmatter_warning,
                             const Logger& logger, const ResourceKeyReader& read_keys,
                             ResourceTextDecoding decoding) {
    const std::optional<std::string> read = ReadRegularFile(path, kMaxDocumentFileBytes);
    // open_error is joined directly to the path, so it must end with its own separator, such as
    // "Cannot open: ".
    if (!read) throw std::runtime_error(std::string(open_error) + path.string());
    const std::string& bytes = *read;

    SkillEntry entry = ReadResourceText(bytes, frontmatter_warning, logger, read_keys, decoding);
    const fs::path folder = path.parent_path();
    // A folder name is any bytes; the name is shown to the model.
    if (entry.name.empty()) entry.name = Utf8OrWindows1252(folder.filename().string());
    entry.baseDir = folder;
    // Each subfolder field holds the path only when a folder exists there, following links, and is
    // empty otherwise. A file-system error other than "not found" throws out of this function.
    const std::pair<const char*, std::string*> subfolders[] = {
        {"scripts", &entry.scriptsDir}, {"references", &entry.referencesDir}, {"assets", &entry.assetsDir}};
    for (const auto& [name, field] : subfolders) {
        const fs::path sub = folder / name;
        *field = TypeAt(sub, "is_directory") == fs::file_type::directory ? sub.string() : std::string();
    }
    return entry;
}

bool os_list_matches(const std::vector<std::string>& os_list) {
    // The platform name is computed once, on the first call, and reused for the life of the
    // process. A list matches when it holds "win32" or that lowercased name. For example, on a
    // "Linux" kernel ["darwin"] fails and ["linux"] passes.
    static const std::string platform = RunningPlatformName();
    return std::any_of(os_list.begin(), os_list.end(),
                       [](const std::string& os) { return os == "win32" || os == platform; });
}

bool CheckGating(const SkillEntry& entry, const ResourceKind& kind, const Logger& logger) {
    // "always" skips both the OS check and the config-path check.
    if (entry.always) return true;
    if (!entry.os.empty() && !os_list_matches(entry.os)) {
        Log(logger, spdlog::level::debug, kind.gating_os);
        return false;
    }
    // Each config entry is expanded with ExpandHomePath and must exist. A missing one gates the
    // entry out, while any other file-system error throws to the caller.
    for (const auto& config : entry.config) {
        if (!PathExists(fs::path(ExpandHomePath(config)))) {
            Log(logger, spdlog::level::debug, kind.gating_config, config);
            return false;
        }
    }
    return true;
}

// Owned by watchers_ or retired_. The watcher's callback holds a raw pointer to it, so a slot must
// not be destroyed while that callback can still run.
struct ResourceLoader::WatcherSlot {
    std::unique_ptr<DirectoryWatcher> watcher;
    // Set once the slot is out of service; its callback then returns at once.
    std::atomic<bool> retired{false};
    // True while a callback of this watcher runs inside the loader.
    std::atomic<bool> in_callback{false};
    // Recorded at the start of every callback, so StopWatchers can tell when it is being called
    // from inside that same callback.
    std::atomic<std::thread::id> callback_thread{};
};

ResourceLoader::ResourceLoader(const ResourceKind& kind, Logger logger, fs::path folder)
    : kind_(kind), folder_(std::move(folder)), logger_(std::move(logger)) {
    Log(logger_, spdlog::level::info, kind_.initialized);
    if (folder_.empty()) return;
    // A throwing constructor never runs the destructor, so the watcher that Load may already have
    // started has to be stopped here before rethrowing.
    try {
        size_t count = Load().size();
        Log(logger_, spdlog::level::info, kind_.preloaded, count, folder_.string());
    } catch (...) {
        StopWatchers();
        throw;
    }
}

ResourceLoader::~ResourceLoader() { StopWatchers(); }

std::string ResourceLoader::folder_key() const {
    std::error_code ec;
    // Makes "skills" and "./skills" share one key, for example "/w/skills" when the current
    // directory is /w. If fs::absolute fails, the relative path is normalised instead.
    fs::path absolute = fs::absolute(folder_, ec);
    return (ec ? folder_ : absolute).lexically_normal().string();
}

SkillList ResourceLoader::LoadShared() {
    // One shared empty list is returned for every "nothing to load" outcome, so those paths never
    // allocate.
    static const SkillList kNone = std::make_shared<const std::vector<SkillEntry>>();
    reap_retired_watchers();
    if (folder_.empty()) {
        Log(logger_, spdlog::level::debug, kind_.no_folder_path);
        return kNone;
    }
    const std::string key = folder_key();
    const std::string folder_text = folder_.string();

    if (!PathExists(folder_)) {
        // The slot is moved out under the lock and retired after the lock is released. retire
        // locks cache_mutex_ itself and may stop the watcher, and std::mutex is not recursive.
        std::unique_ptr<WatcherSlot> slot;
        {
            std::lock_guard<std::mutex> lock(cache_mutex_);
            cache_.erase(key);
            if (auto it = watchers_.find(key); it != watchers_.end()) {
                slot = std::move(it->second);
                watchers_.erase(it);
            }
        }
        if (slot) retire(std::move(slot));
        Log(logger_, spdlog::level::debug, kind_.folder_missing, folder_text);
        return kNone;
    }
    Log(logger_, spdlog::level::debug, kind_.loading_from, folder_text);

    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        // The watcher is ensured before the cache is checked, so a folder whose result was cached
        // by an earlier call is still being watched.
        ensure_watcher_locked(key, folder_);
        if (auto it = cache_.find(key); it != cache_.end() && !it->second.dirty) {
            Log(logger_, spdlog::level::debug, kind_.cache_hit, folder_text);
            return it->second.skills;
        }
    }

    const fs::path list_path = folder_ / kind_.list_file;
    if (!PathExists(list_path)) {
        {
            std::lock_guard<std::mutex> lock(cache_mutex_);
            // An empty result is cached here because mark_cache_dirty ignores keys that have no
            // cache entry. Without it, creating the list file later would not mark anything dirty
            // or notify callbacks.
            cache_[key] = SkillCacheEntry{false, kNone};
        }
        Log(logger_, spdlog::level::debug, kind_.list_missing, folder_text);
        return kNone;
    }

    std::vector<SkillListEntry> list;
    if (!kind_.read_list(list_path, list, logger_)) {
        SkillList previous;
        {
            std::lock_guard<std::mutex> lock(cache_mutex_);
            if (auto it = cache_.find(key); it != cache_.end()) {
                previous = it->second.skills;
                // The last good result is marked clean again, so it is served without re-reading
                // the list until the watcher reports another change.
                it->second.dirty = false;
            }
        }
        Log(logger_, spdlog::level::warn, kind_.list_unreadable, list_path.string());
        if (previous) {
            Log(logger_, spdlog::level::warn, kind_.using_cached, folder_text);
            return previous;
        }
        // Without cache_failed_list nothing is cached, so the next call reads the list again, and
        // watcher events for this key are ignored in the meantime.
        if (kind_.cache_failed_list) {
            std::lock_guard<std::mutex> lock(cache_mutex_);
            cache_[key] = SkillCacheEntry{false, kNone};
        }
        return kNone;
    }

    Log(logger_, spdlog::level::debug, kind_.found_list, list_path.string());
    std::set<std::string> loaded_files;
    std::vector<SkillEntry> result;
    for (const auto& item : list) {
        if (!item.enabled) {
            Log(logger_, spdlog::level::debug, kind_.disabled, item.id.empty() ? item.name : item.id);
            continue;
        }
        if (!IsSafeFolderName(item.id) || !IsSafeFolderName(item.name)) {
            Log(logger_, spdlog::level::warn, kind_.unsafe_name, item.id, item.name);
            continue;
        }
        fs::path file;
        // The id is tried before the name, and the first that names a regular file wins. These
        // probes are outside the try below, so a file-system error other than "not found"
        // propagates out of LoadShared.
        for (const std::string* name : {&item.id, &item.name}) {
            if (name->empty()) continue;
            fs::path candidate = folder_ / *name / kind_.entry_file;
            if (TypeAt(candidate, "is_regular_file") == fs::file_type::regular) {
                file = std::move(candidate);
                break;
            }
        }
        if (file.empty()) {
            Log(logger_, spdlog::level::warn, kind_.not_found, item.id, item.name);
            continue;
        }
        // Links are resolved here, so an entry folder that is a symlink pointing out of the folder
        // is skipped.
        if (!StaysInside(folder_, file.parent_path())) {
            Log(logger_, spdlog::level::warn, kind_.outside_folder, file.string(), folder_text);
            continue;
        }
        const std::string file_key = file.string();
        // The key is the unresolved path. A second list item that resolves to the same file is
        // skipped, but only after the first copy passed gating, so a gated-out file is parsed
        // again if it is listed again.
        if (loaded_files.count(file_key) != 0) continue;
        try {
            SkillEntry entry = kind_.parse_file(file, logger_);
            if (CheckGating(entry, kind_, logger_)) {
                Log(logger_, spdlog::level::debug, kind_.loaded, entry.name);
                result.push_back(std::move(entry));
                loaded_files.insert(file_key);
            } else {
                Log(logger_, spdlog::level::debug, kind_.gated_out, entry.name);
            }
        } catch (const std::exception& e) {
            Log(logger_, spdlog::level::err, kind_.load_failed, file_key, e.what());
        }
    }
    Log(logger_, spdlog::level::debug, kind_.loaded_count, result.size());

    // Callers hold const snapshots, so replacing the cache entry never changes a list that a
    // caller already has.
    auto shared = std::make_shared<const std::vector<SkillEntry>>(std::move(result));
    std::lock_guard<std::mutex> lock(cache_mutex_);
    cache_[key] = SkillCacheEntry{false, shared};
    return shared;
}

void ResourceLoader::AddChangeCallback(ChangeCallback callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // Callbacks run on watcher threads through mark_cache_dirty, which copies this vector under
    // the lock before calling them.
    callbacks_.push_back(std::move(callback));
}

void ResourceLoader::ensure_watcher_locked(const std::string& key, const fs::path& folder) {
    // Expects cache_mutex_ to be held by the caller. After StopWatchers no new watcher is created,
    // and at most one slot exists per key.
    if (watching_stopped_ || watchers_.count(key) != 0) return;
    auto slot = std::make_unique<WatcherSlot>();
    WatcherSlot* raw = slot.get();
    slot->watcher = std::make_unique<DirectoryWatcher>(
        folder, kind_.list_file,
        [this, key, raw](const std::string& reason) {
            // The thread id is stored before in_callback is raised, so a thread that sees
            // in_callback set also reads the matching id.
            raw->callback_thread.store(std::this_thread::get_id());
            raw->in_callback.store(true);
            // Checked after in_callback is raised, so a retiring thread either
            // sees the callback running or the callback sees the retirement.
            if (!raw->retired.load()) mark_cache_dirty(key, reason);
            raw->in_callback.store(false);
        },
        logger_);
    bool started = false;
    // Start throwing and Start returning false are handled the same way: one warning, and the slot
    // is still stored.
    try {
        started = slot->watcher->Start();
    } catch (const std::exception&) {
        started = false;
    }
    if (!started) Log(logger_, spdlog::level::warn, kind_.watcher_failed, folder.string());
    // Kept even when it did not start, so no second start is tried.
    watchers_[key] = std::move(slot);
}

void ResourceLoader::mark_cache_dirty(const std::string& key, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        auto it = cache_.find(key);
        // An unknown key is ignored with no callbacks: nothing was cached, so nothing has become
        // stale.
        if (it == cache_.end()) return;
        it->second.dirty = true;
    }
    Log(logger_, spdlog::level::debug, kind_.cache_dirty, key, reason);
    // Both locks are released before callbacks run, so a callback may call LoadShared or
    // AddChangeCallback without deadlocking.
    std::vector<ChangeCallback> callbacks;
    {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        callbacks = callbacks_;
    }
    for (const auto& callback : callbacks) {
        if (!callback) continue;
        // An exception must not reach the watcher's thread, where it would
        // end the process.
        try {
            callback();
        } catch (const std::exception& e) {
            Log(logger_, spdlog::level::warn, "Change callback failed for {}: {}", key, e.what());
        } catch (...) {
            Log(logger_, spdlog::level::warn, "Change callback failed for {}", key);
        }
    }
}

void ResourceLoader::retire(std::unique_ptr<WatcherSlot> slot) {
    slot->retired.store(true);
    // Stop is called only when no callback is running at that moment. Otherwise the slot is parked
    // in retired_, its callback sees `retired` and does nothing, and the next LoadShared stops it.
    if (!slot->in_callback.load()) {
        slot->watcher->Stop();
        return;
    }
    std::lock_guard<std::mutex> lock(cache_mutex_);
    retired_.push_back(std::move(slot));
}

void ResourceLoader::reap_retired_watchers() {
    std::vector<std::unique_ptr<WatcherSlot>> done;
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        if (retired_.empty()) return;
        for (auto it = retired_.begin(); it != retired_.end();) {
            // Only slots whose callback has finished are taken out. Stop runs after the lock is
            // released.
            if (!(*it)->in_callback.load()) {
                done.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& slot : done) slot->watcher->Stop();
}

void ResourceLoader::StopWatchers() {
    std::vector<std::unique_ptr<WatcherSlot>> slots;
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        // Set under the lock, so no concurrent LoadShared can add a watcher once the slots have
        // been collected.
        watching_stopped_ = true;
        for (auto& [key, slot] : watchers_) slots.push_back(std::move(slot));
        watchers_.clear();
        for (auto& slot : retired_) slots.push_back(std::move(slot));
        retired_.clear();
    }
    const auto self = std::this_thread::get_id();
    for (auto& slot : slots) {
        slot->retired.store(true);
        // The thread id check separates a callback running on another thread, which Stop waits
        // for, from a call made by this watcher's own callback.
        if (slot->in_callback.load() && slot->callback_thread.load() == self) {
            // Called from this watcher's own callback: it cannot join itself.
            // It is retired, so it never calls back again; let it run out.
            Log(logger_, spdlog::level::warn, "Watcher stopped from its own callback; left to finish: {}",
                folder_.string());
            (void)slot.release();
            continue;
        }
        slot->watcher->Stop();
    }
}

}  // namespace orvex
