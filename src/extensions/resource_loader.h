// Skills and apps on disk: their records, the list file reader, the shared
// parts of reading SKILL.md/APP.md, gating, and the one cached, watched loader
// that SkillLoader and AppLoader both are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.h"

namespace orvex {

class DirectoryWatcher;

// One element of skills_list.json / apps_list.json.
struct SkillListEntry {
    std::string id;    // folder tried first
    std::string name;  // folder tried second; names the entry in log lines
    bool enabled = true;
};

// One way of installing a prerequisite of a skill.
struct SkillInstallSpec {
    std::string formula;
    std::string binary;
    std::string kind;
    std::string id;
    std::string label;
    std::string package;
    std::string module;
    std::string url;
    std::string archive;
    std::string targetDir;
    std::vector<std::string> bins;
    std::vector<std::string> os;
    bool extract = false;
    int32_t stripComponents = 0;
};

// One command a skill offers.
struct SkillCommand {
    std::string name;
    std::string description;
    std::string toolName;
    std::string argMode = "freeform";
};

// One loaded skill or app. The tools read name, description, skillKey,
// baseDir and body; gating reads always, os and config; the rest is kept.
struct SkillEntry {
    std::string name;
    std::string description;
    std::vector<std::string> bins;
    std::vector<std::string> env;
    std::vector<std::string> anyBins;
    std::vector<std::string> config;
    std::vector<std::string> os;
    bool always = false;
    std::string primaryEnv;
    std::string emoji;
    std::string homepage;
    std::string skillKey;  // for apps: the app key
    std::string body;
    std::filesystem::path baseDir;
    std::vector<SkillInstallSpec> install;
    std::vector<SkillCommand> commands;
    std::string scriptsDir;
    std::string referencesDir;
    std::string assetsDir;
};

// Apps carry exactly the fields of a skill (the reader fills fewer of them).
using AppEntry = SkillEntry;

using SkillList = std::shared_ptr<const std::vector<SkillEntry>>;

// The cached result of one folder, shared read-only with callers that only
// look entries up (no copy of the bodies per tool call).
struct SkillCacheEntry {
    bool dirty = false;
    SkillList skills;
};

// Reads a list file into `out`. False when it cannot be opened (silently) or
// parsed (warnings `invalid_format_text` with the path, or "Failed to parse
// {}: {}"); entries appended before a failure stay in `out`.
bool ReadResourceList(const std::filesystem::path& path, const char* list_member,
                      const char* invalid_format_text, std::vector<SkillListEntry>& out,
                      const Logger& logger);

using ResourceKeyReader = std::function<void(const std::string& block, SkillEntry&)>;

// How the bytes of a SKILL.md/APP.md become text. The newer library honours a
// byte-order mark (UTF-8, UTF-16 or UTF-32); the older library takes every
// file as UTF-8 bytes, so a file that begins with a mark shows no front matter.
// In both, text that is not UTF-8 is read as Windows-1252 (Utf8OrWindows1252).
enum class ResourceTextDecoding { kByteOrderMark, kRawUtf8 };

// The shared frame of parse_skill_file / parse_app_file: reads the file
// (throwing `open_error` + path when it cannot be opened), reads its text with
// ReadResourceText, then completes the entry from the folder (name when the
// front matter gave none, baseDir, sub-folders).
SkillEntry ParseResourceFile(const std::filesystem::path& path, const char* open_error,
                             const char* frontmatter_warning, const Logger& logger,
                             const ResourceKeyReader& read_keys,
                             ResourceTextDecoding decoding = ResourceTextDecoding::kByteOrderMark);

// The file-independent part: decodes the raw bytes to UTF-8 (as `decoding`
// says), splits off the front matter, runs `read_keys` on it inside a guard
// that logs `frontmatter_warning` and keeps what was read, and sets the body.
SkillEntry ReadResourceText(const std::string& bytes, const char* frontmatter_warning, const Logger& logger,
                            const ResourceKeyReader& read_keys,
                            ResourceTextDecoding decoding = ResourceTextDecoding::kByteOrderMark);

// True when one of the platform names is this library's: "win32" as skill
// files name it, or the running platform's own name.
bool os_list_matches(const std::vector<std::string>& os_list);

struct ResourceKind;

// Whether an entry may load: `always`, else a matching `os` (when given) and
// every `config` path present ("~/" expanded). Throws for file-system errors
// other than "not found".
bool CheckGating(const SkillEntry& entry, const ResourceKind& kind, const Logger& logger);

// The texts and readers that make the generic loader a skill or an app loader.
// A null text means the step logs nothing.
struct ResourceKind {
    const char* list_file;    // "skills_list.json"
    const char* entry_file;   // "SKILL.md"
    const char* initialized;  // info
    const char* preloaded;    // info (count, folder)
    const char* no_folder_path;
    const char* folder_missing;
    const char* loading_from;
    const char* cache_hit;
    const char* list_missing;
    const char* list_unreadable;
    const char* using_cached;
    // Skills answer from an empty clean entry after an unreadable list with
    // nothing cached; apps read the list again on every call.
    bool cache_failed_list;
    const char* found_list;
    const char* disabled;
    const char* not_found;
    const char* loaded;
    const char* gated_out;
    const char* load_failed;
    const char* loaded_count;
    const char* cache_dirty;
    const char* watcher_failed;
    const char* gating_os;
    const char* gating_config;
    // Entries refused because a folder name could leave the folder.
    const char* unsafe_name;
    const char* outside_folder;
    bool (*read_list)(const std::filesystem::path&, std::vector<SkillListEntry>&, const Logger&);
    SkillEntry (*parse_file)(const std::filesystem::path&, const Logger&);
};

// Loads the entries that a folder's list file names, in list order, each read
// from its Markdown file and kept when it passes gating. The result is cached
// per folder; a DirectoryWatcher on the folder marks the cache stale when the
// list file changes and then runs the change callbacks.
class ResourceLoader {
public:
    using ChangeCallback = std::function<void()>;

    ResourceLoader(const ResourceKind& kind, Logger logger, std::filesystem::path folder);
    ~ResourceLoader();

    ResourceLoader(const ResourceLoader&) = delete;
    ResourceLoader& operator=(const ResourceLoader&) = delete;

    // A copy the caller owns. Throws std::filesystem::filesystem_error for an
    // error other than "not found" while testing the folder or listed paths.
    std::vector<SkillEntry> Load() { return *LoadShared(); }
    // The same result without copying it; never null.
    SkillList LoadShared();

    // Callbacks run on the watcher's thread with no loader lock held; they are
    // never removed.
    void AddChangeCallback(ChangeCallback callback);

    // Stops and joins every watcher and starts no new one: the first step of
    // tear-down, so no change callback runs while the owners are destroyed.
    // Called from a change callback, that callback's own watcher cannot be
    // joined: it is cut off from the loader and left to run out.
    void StopWatchers();

    const std::filesystem::path& folder() const { return folder_; }

private:
    // A watcher and the thread its callbacks arrive on, so that a load running
    // inside that callback never joins its own thread.
    struct WatcherSlot;

    std::string folder_key() const;
    void ensure_watcher_locked(const std::string& key, const std::filesystem::path& folder);
    void mark_cache_dirty(const std::string& key, const std::string& reason);
    // Takes a watcher out of service: it never calls back again, and it is
    // joined now unless one of its callbacks is still running (possibly this
    // very thread, or one waiting for a lock this thread holds); then later.
    void retire(std::unique_ptr<WatcherSlot> slot);
    // Joins the retired watchers whose callbacks have all returned.
    void reap_retired_watchers();

    const ResourceKind& kind_;
    std::mutex cache_mutex_;
    std::map<std::string, SkillCacheEntry> cache_;
    std::map<std::string, std::unique_ptr<WatcherSlot>> watchers_;
    std::vector<std::unique_ptr<WatcherSlot>> retired_;  // guarded by cache_mutex_
    bool watching_stopped_ = false;                       // guarded by cache_mutex_
    std::filesystem::path folder_;
    std::mutex callback_mutex_;
    std::vector<ChangeCallback> callbacks_;
    Logger logger_;
};

}  // namespace orvex
