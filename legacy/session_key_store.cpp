/*
 * Keeps an agent's sessions in one directory: sessions.json maps normalised session keys to
 * records (session id, times, display name, parent key, workspace), and each session id names a
 * JSON Lines transcript. SessionManager caches that index and refreshes it under the store file
 * lock, shared for reads and exclusive for changes, with mutex_ guarding the cache. A change
 * reloads, edits the cache, rewrites the whole index, restores the cache if the write fails, and
 * only then renames or removes transcripts. Appends add one line chained by parent_id to the last
 * entry and hold their update time in unsaved_updates_ until an index write carries it.
 */
#include "legacy/session_key_store.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/damaged_file.h"
#include "core/json_util.h"
#include "core/jsonl_file.h"
#include "core/message_store.h"
#include "core/text_encoding.h"
#include "core/utils.h"
#include "legacy/llm_error_message.h"
#include "platform/fd_io.h"
#include "platform/file.h"

namespace orvex::legacy {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// New ids are drawn with these lengths; on load only the twelve-digit session form is accepted by
// IsStoreSessionId.
constexpr size_t kSessionIdLength = 12;
constexpr size_t kEntryIdLength = 8;
constexpr size_t kMaxAgentIdLength = 64;
constexpr const char* kIndexFileName = "sessions.json";

// Only A to Z change; bytes outside ASCII pass through, so keys in other scripts keep their case.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

// Whether `path` exists. A status that cannot be read (other than absence)
// is an error of the operation, not a missing file.
bool PathExists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // not_a_directory counts as absence, since a path whose parent is a file cannot exist; other
    // errors, such as a denied permission, throw.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw fs::filesystem_error("exists", path, ec);
    }
    return fs::exists(status);
}

// Whether the decimal millisecond text `a` is a later time than `b`.
bool IsLaterTime(const std::string& a, const std::string& b) {
    // Times are decimal text without leading zeros, so a longer one is later: "1000" beats "999",
    // which a plain text comparison would reverse.
    if (a.size() != b.size()) return a.size() > b.size();
    return a > b;
}

void RequireUtf8(std::string_view text, const char* what) {
    if (!IsValidUtf8(text)) throw std::invalid_argument(std::string(what) + " is not valid UTF-8");
}

// The index of every session of one agent: a few hundred bytes a session,
// so even a very long-lived agent stays far below this. A larger file is
// refused like one that cannot be read, and kept aside.
constexpr uint64_t kMaxIndexBytes = 128ull << 20;

// Lines of a transcript are mostly short: the last one is looked for in a
// small tail first, since loading reads one from every transcript.
constexpr size_t kLastLineBlock = 4096;

// The id of a transcript's last line when that line is a message entry.
std::optional<std::string> LastEntryId(const fs::path& transcript) {
    std::string last_line;
    ForEachLineReverse(
        transcript,
        [&](std::string_view line) {
            // Keeps the first non-empty line met from the end, skipping the empty line after a
            // final newline, and returns false to stop there.
            if (line.empty()) return true;
            last_line.assign(line);
            return false;
        },
        kLastLineBlock);
    if (last_line.empty()) return std::nullopt;
    // A last line that is not JSON throws here; both callers catch it.
    const json value = ParseJson(last_line);
    if (!value.is_object()) return std::nullopt;
    auto type = value.find("type");
    if (type == value.end() || *type != "message" || !value.contains("id")) return std::nullopt;
    // An id that is not text throws the library's type error.
    return value.at("id").get<std::string>();
}

}  // namespace

std::optional<ParsedSessionKey> parse_session_key(std::string_view key) {
    if (key.empty()) return std::nullopt;
    std::vector<std::string_view> parts;
    size_t start = 0;
    // For "agent:Main:discord:123" the parts are agent, Main, discord and 123, giving agent id
    // Main and rest "discord:123"; empty parts inside are kept, so "agent:x:a::b" keeps rest
    // "a::b".
    while (true) {
        const size_t colon = key.find(':', start);
        if (colon == std::string_view::npos) {
            // The empty part after a trailing colon is not a part.
            if (start < key.size()) parts.push_back(key.substr(start));
            break;
        }
        parts.push_back(key.substr(start, colon - start));
        start = colon + 1;
    }
    // Fewer than three parts, another first word or an empty agent id is no session key;
    // "agent:x:" splits into only two parts.
    if (parts.size() < 3 || parts[0] != "agent" || parts[1].empty()) return std::nullopt;
    ParsedSessionKey parsed;
    parsed.agentId.assign(parts[1]);
    for (size_t i = 2; i < parts.size(); ++i) {
        if (i > 2) parsed.rest += ':';
        parsed.rest.append(parts[i]);
    }
    // Reached when every later part is empty, as in "agent:x::", whose third part is empty.
    if (parsed.rest.empty()) return std::nullopt;
    return parsed;
}

std::string make_session_key(const std::string& requested_key, const std::string& agent_id) {
    const std::string trimmed = TrimWhitespace(requested_key);
    // Blank input is the agent's main session: "" with agent "main" gives "agent:main:main".
    if (trimmed.empty()) return "agent:" + LowerAscii(agent_id) + ":main";
    if (auto parsed = parse_session_key(trimmed)) {
        // A full key keeps its own agent id, lowered: "agent:Bob:X" gives "agent:bob:x" whatever
        // `agent_id` is.
        return "agent:" + LowerAscii(parsed->agentId) + ":" + LowerAscii(parsed->rest);
    }
    // Any other text becomes the rest under `agent_id`: "Work" for agent "main" gives
    // "agent:main:work", and "agent:x:" gives "agent:main:agent:x:".
    return "agent:" + LowerAscii(agent_id) + ":" + LowerAscii(trimmed);
}

std::string now_ms_text() { return std::to_string(NowMillis()); }

bool IsValidAgentId(std::string_view agent_id) {
    // Accepts 1 to 64 ASCII letters, digits, '.', '_' or '-', and refuses "." and "..", which name
    // directories in a path.
    if (agent_id.empty() || agent_id.size() > kMaxAgentIdLength) return false;
    if (agent_id == "." || agent_id == "..") return false;
    return std::all_of(agent_id.begin(), agent_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

std::string AgentIdLookupKey(std::string_view agent_id) { return LowerAscii(agent_id); }

// Exactly twelve lower-case hex digits; upper case or any other byte fails.
bool IsStoreSessionId(std::string_view id) {
    return id.size() == kSessionIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Each new entry draws an eight-digit id and stamps the current millisecond time.
TranscriptEntry::TranscriptEntry() : id(RandomHexString(kEntryIdLength)), timestamp(now_ms_text()) {}

json TranscriptEntry::ToJson() const {
    // `message` must be set, since it is dereferenced; members are listed in byte order.
    return json{{"id", id},
                {"message", message->ToJson()},
                {"parent_id", parent_id},
                {"timestamp", timestamp},
                {"type", "message"}};
}

TranscriptEntry TranscriptEntry::FromJson(const json& value) {
    // Every field is overwritten: no id needs drawing.
    TranscriptEntry entry{Blank{}};
    // Missing members become empty text; a member of another type throws.
    entry.id = value.value("id", std::string());
    entry.parent_id = value.value("parent_id", std::string());
    entry.timestamp = value.value("timestamp", std::string());
    auto message = value.find("message");
    // An entry without "message" is returned with ids and times only.
    if (message == value.end()) return entry;

    if (IsLLMErrorMessageJson(*message)) {
        // Written with its four fields, so read back with them.
        auto error = std::make_shared<LLMErrorMessage>();
        error->FromJson(*message);
        entry.message = std::move(error);
    } else {
        entry.message = MessageFromJson(*message, &NewOlderMessageForRole);
    }
    // Usage is read from inside the message object; a present usage that is not an object throws
    // with the library's type error 302.
    if (auto usage = message->find("usage"); usage != message->end()) {
        if (!usage->is_object()) {
            throw json::type_error::create(302, "type must be object, but is " + std::string(usage->type_name()),
                                           nullptr);
        }
        TranscriptUsage counts;
        counts.inputTokens = ReadTokenCount(*usage, "inputTokens");
        counts.outputTokens = ReadTokenCount(*usage, "outputTokens");
        entry.usage = counts;
    }
    return entry;
}

// One member of sessions.json exactly as nlohmann's dump(2) writes it (keys
// in byte order, optional members left out), built without a JSON value.
const std::string& SessionManager::IndexSlot::text() const {
    // text_ is empty only before the first build, since any built text starts with two spaces.
    if (!text_.empty()) return text_;
    std::string out = "  ";
    auto member = [&out](const char* name, const std::string& value, bool last) {
        out += "\n    \"";
        out += name;
        out += "\": ";
        AppendJsonString(out, value);
        if (!last) out += ',';
    };
    // For key "agent:main:main" with no parent or workspace the result is two spaces, the quoted
    // key and ": {", then createdAt, displayName, sessionId and updatedAt each on its own line
    // indented four spaces, updatedAt without a comma, and a closing "\n  }".
    AppendJsonString(out, entry_.sessionKey);
    out += ": {";
    // Ascending byte order: createdAt, displayName, parentSessionKey,
    // sessionId, updatedAt, workspaceDir.
    member("createdAt", entry_.createdAt, false);
    member("displayName", entry_.displayName, false);
    if (!entry_.parentSessionKey.empty()) member("parentSessionKey", entry_.parentSessionKey, false);
    member("sessionId", entry_.sessionId, false);
    // updatedAt is the last member only when no workspaceDir follows it.
    member("updatedAt", entry_.updatedAt, entry_.workspaceDir.empty());
    if (!entry_.workspaceDir.empty()) member("workspaceDir", entry_.workspaceDir, true);
    out += "\n  }";
    text_ = std::move(out);
    return text_;
}

SessionManager::SessionManager(fs::path sessions_dir, Logger logger, std::string default_workspace_dir,
                               std::chrono::milliseconds lock_timeout)
    : sessions_dir_(std::move(sessions_dir)),
      logger_(std::move(logger)),
      default_workspace_dir_(std::move(default_workspace_dir)),
      lock_timeout_(lock_timeout) {
    // The directory must exist before lock_store can lock the index file inside it.
    CreatePrivateDirectories(sessions_dir_);
    {
        const FileLock lock = lock_store(FileLockMode::Shared);
        MutexLock guard(mutex_);
        // The first load reads the index even if it looks unchanged, and at_start also checks each
        // transcript's last line.
        refresh_locked(/*always=*/true, /*at_start=*/true);
    }
    if (logger_) logger_->info("SessionManager initialized at: {}", sessions_dir_.string());
}

SessionManager::~SessionManager() = default;

fs::path SessionManager::transcript_path(const std::string& session_id) const {
    return sessions_dir_ / (session_id + ".jsonl");
}

fs::path SessionManager::index_path() const {
    return sessions_dir_ / kIndexFileName;
}

FileLock SessionManager::lock_store(FileLockMode mode) const {
    return LockStoreFile(index_path(), mode, lock_timeout_);
}

void SessionManager::refresh_locked(bool always, bool at_start) const {
    const fs::path path = index_path();
    // Without `always`, an index whose stamp has not changed since the last load leaves the cache
    // as it is.
    if (!always && !index_watch_.Changed(path)) return;
    if (!PathExists(path)) {
        // No index file is an empty store, not a damaged one.
        index_.clear();
        index_damaged_ = false;
        index_watch_.Remember(path, {});
        return;
    }

    int error = 0;
    // A file larger than kMaxIndexBytes, or one that cannot be read, yields no text and is handled
    // as damaged below.
    std::optional<std::string> text = ReadRegularFile(path, kMaxIndexBytes, &error);
    // Read again only because its stamp could not tell: the same text is
    // the same index.
    if (text && index_watch_.Holds(*text)) {
        index_watch_.Remember(path, std::move(*text));
        return;
    }
    // `loaded` is built apart and replaces index_ only at the end; after a parse failure it holds
    // the records read before it, and the store is marked damaged.
    Index loaded;
    bool damaged = false;
    try {
        if (!text) {
            throw std::runtime_error("cannot read " + path.string() + ": " + FileReadErrorText(error));
        }
        const json document = ParseJson(*text);
        if (!document.is_object()) {
            throw std::runtime_error(std::string("sessions.json holds ") + document.type_name() +
                                     ", not an object of sessions");
        }
        for (const auto& [key, value] : document.get_ref<const json::object_t&>()) {
            if (!value.is_object()) {
                throw json::type_error::create(302, "type must be object, but is " + std::string(value.type_name()),
                                               nullptr);
            }
            SessionEntry entry;
            entry.sessionKey = key;
            entry.sessionId = value.value("sessionId", std::string());
            entry.updatedAt = value.value("updatedAt", std::string());
            entry.createdAt = value.value("createdAt", std::string());
            entry.displayName = value.value("displayName", std::string());
            entry.parentSessionKey = value.value("parentSessionKey", std::string());
            entry.workspaceDir = value.value("workspaceDir", std::string());
            // The id names the transcript file: only the store's own form may.
            if (!IsStoreSessionId(entry.sessionId)) {
                if (logger_) logger_->warn("Skipping session {} with invalid session id: {}", key, entry.sessionId);
                // Marking the store damaged makes the next save set the file aside before it drops
                // this record.
                damaged = true;
                continue;
            }
            // Records without a workspace get the manager's default, which the next save then
            // writes out.
            if (entry.workspaceDir.empty() && !default_workspace_dir_.empty()) {
                entry.workspaceDir = default_workspace_dir_;
            }
            const fs::path transcript = transcript_path(entry.sessionId);
            // A record as it was keeps its written text.
            auto known = index_.find(key);
            if (known != index_.end() && known->second.entry() == entry) {
                // Moving the old slot keeps its cached text, so the next save need not rebuild
                // unchanged records.
                loaded.insert(index_.extract(known));
            } else {
                loaded.insert_or_assign(key, IndexSlot(std::move(entry)));
            }

            // Appends continue from whatever line a transcript ends with;
            // loading only reports the transcripts that end damaged.
            if (!at_start || !PathExists(transcript)) continue;
            try {
                // Called only to log a failure; the id it finds is not kept.
                LastEntryId(transcript);
            } catch (const std::exception& e) {
                if (logger_) logger_->warn("Failed to parse last message for {}: {}", key, JsonErrorText(e));
            }
        }
        if (at_start && logger_) logger_->info("Loaded {} sessions from store", loaded.size());
    } catch (const std::exception& e) {
        damaged = true;
        if (logger_) logger_->warn("Failed to load sessions.json: {}", JsonErrorText(e));
    }
    // Appends of this store that no index write has carried yet.
    for (const auto& [key, updated_at] : unsaved_updates_) {
        auto found = loaded.find(key);
        // Kept only when later than the loaded time, so a newer time written by another store
        // wins.
        if (found != loaded.end() && IsLaterTime(updated_at, found->second.entry().updatedAt)) {
            found->second.edit().updatedAt = updated_at;
        }
    }
    index_ = std::move(loaded);
    index_damaged_ = damaged;
    index_watch_.Remember(path, text.value_or(std::string()));
}

bool SessionManager::SaveIndex() {
    const fs::path path = index_path();
    // Text that cannot be written throws before the file is touched.
    std::string text;
    // An empty index is written as "{}".
    if (index_.empty()) {
        text = "{}";
    } else {
        // Counts a little more than the text needs, so the appends below never reallocate.
        size_t size = 4;
        for (const auto& [key, slot] : index_) size += slot.text().size() + 2;
        text.reserve(size);
        text += '{';
        for (const auto& [key, slot] : index_) {
            // `text` is just "{" before the first slot, which is how the first one gets no leading
            // comma.
            text += text.size() == 1 ? "\n" : ",\n";
            text += slot.text();
        }
        text += "\n}";
    }

    // The rewrite drops whatever the last load could not read: keep the
    // original where a person can recover it.
    if (index_damaged_ && !SetAsideDamagedFile(path, logger_)) return false;
    index_damaged_ = false;

    // The text is written in full and synced in a temporary file named sessions.json.tmp- plus
    // eight random hex digits, in the same directory, before it takes the index's name.
    const ReplaceResult result = ReplaceFileAtomically(
        path, [&] { return (sessions_dir_ / (std::string(kIndexFileName) + ".tmp-" + RandomHexString(8))).string(); },
        [&](int fd) { return WriteFully(fd, text.data(), text.size()) && SyncFd(fd); });
    if (result == ReplaceResult::Ok) {
        // Remembering the written text lets the next refresh skip parsing it again.
        index_watch_.Remember(path, std::move(text));
        unsaved_updates_.clear();  // every one of them was in the index just written
        return true;
    }
    // Read again before the next use: what failed may have been replaced.
    index_watch_.Forget();
    if (logger_) {
        const char* reason = result == ReplaceResult::CreateFailed        ? "cannot create a temporary file"
                             : result == ReplaceResult::WriteFailed       ? "write failed"
                             : result == ReplaceResult::TargetIsDirectory ? "the name is a directory"
                                                                          : "rename failed";
        logger_->error("Failed to write sessions.json: {} ({})", path.string(), reason);
    }
    return false;
}

void SessionManager::SaveIndexOrThrow() {
    // Callers undo their cache edit when this throws.
    if (!SaveIndex()) throw std::runtime_error("Failed to write sessions.json in " + sessions_dir_.string());
}

std::string SessionManager::new_session_id_locked() const {
    for (;;) {
        // Drawn again until neither a record nor a leftover transcript file uses the id.
        std::string id = RandomHexString(kSessionIdLength);
        const bool taken = std::any_of(index_.begin(), index_.end(),
                                       [&](const auto& item) { return item.second.entry().sessionId == id; });
        // A transcript left under the id (by a store that could not remove
        // it) would otherwise become this session's history.
        if (!taken && !PathExists(transcript_path(id))) return id;
    }
}

SessionHandle SessionManager::CreateSession(const std::string& key, const std::string& display_name,
                                            const fs::path& workspace_dir, const std::string& parent_session_key) {
    // All text is checked before any lock is taken, so bad input fails without touching the store.
    RequireUtf8(key, "session key");
    RequireUtf8(display_name, "display name");
    RequireUtf8(workspace_dir.native(), "workspace directory");
    RequireUtf8(parent_session_key, "parent session key");

    const FileLock lock = lock_store(FileLockMode::Exclusive);
    MutexLock guard(mutex_);
    // A forced reload, so the key check and the new id see sessions written by every other store.
    refresh_locked(/*always=*/true);
    // Normalised with agent "main": "Chat" and " chat " both become "agent:main:chat".
    const std::string normalized = make_session_key(key, "main");
    if (auto found = index_.find(normalized); found != index_.end()) {
        const SessionEntry& existing = found->second.entry();
        // An existing key returns its stored id and workspace; the given name, workspace and
        // parent are not applied.
        return SessionHandle{existing.sessionKey, existing.sessionId, fs::path(existing.workspaceDir)};
    }
    SessionEntry entry;
    entry.sessionKey = normalized;
    entry.sessionId = new_session_id_locked();
    entry.updatedAt = now_ms_text();
    entry.createdAt = entry.updatedAt;
    entry.displayName = display_name;
    entry.parentSessionKey = parent_session_key;
    entry.workspaceDir = workspace_dir.string();
    const std::string session_id = entry.sessionId;
    const auto added = index_.insert_or_assign(normalized, IndexSlot(std::move(entry))).first;
    try {
        SaveIndexOrThrow();
    } catch (...) {
        // A failed write erases the new record, so the cache again matches the file.
        index_.erase(added);
        throw;
    }
    if (logger_) {
        logger_->info("Created new session: {} -> {} (parent: {})", normalized, session_id,
                      parent_session_key.empty() ? std::string("none") : parent_session_key);
    }
    return SessionHandle{normalized, session_id, workspace_dir};
}

std::optional<SessionHandle> SessionManager::GetSession(const std::string& key) const {
    const FileLock lock = lock_store(FileLockMode::Shared);
    MutexLock guard(mutex_);
    // Reads reload only when the index changed on disk.
    refresh_locked(/*always=*/false);
    auto found = index_.find(make_session_key(key, "main"));
    if (found == index_.end()) return std::nullopt;
    const SessionEntry& entry = found->second.entry();
    return SessionHandle{entry.sessionKey, entry.sessionId, fs::path(entry.workspaceDir)};
}

std::vector<SessionEntry> SessionManager::ListSessions() const {
    std::vector<SessionEntry> sessions;
    {
        const FileLock lock = lock_store(FileLockMode::Shared);
        MutexLock guard(mutex_);
        refresh_locked(/*always=*/false);
        sessions.reserve(index_.size());
        for (const auto& [key, slot] : index_) sessions.push_back(slot.entry());
    }
    // Sorted after the locks are released, largest updatedAt text first.
    std::sort(sessions.begin(), sessions.end(),
              [](const SessionEntry& a, const SessionEntry& b) { return a.updatedAt > b.updatedAt; });
    return sessions;
}

void SessionManager::RenameSession(const std::string& key, const std::string& new_display_name) {
    RequireUtf8(new_display_name, "display name");
    const FileLock lock = lock_store(FileLockMode::Exclusive);
    MutexLock guard(mutex_);
    refresh_locked(/*always=*/true);
    auto found = index_.find(make_session_key(key, "main"));
    // An unknown key is ignored without error.
    if (found == index_.end()) return;
    // The old name is kept so a failed write can put it back.
    std::string old_name = std::exchange(found->second.edit().displayName, new_display_name);
    try {
        SaveIndexOrThrow();
    } catch (...) {
        found->second.edit().displayName = std::move(old_name);
        throw;
    }
}

void SessionManager::remove_transcript(const std::string& session_id, std::error_code* first_error) const {
    const fs::path transcript = transcript_path(session_id);
    std::error_code ec;
    // A transcript that does not exist is not an error, so sessions never appended to delete
    // without one.
    fs::remove(transcript, ec);
    if (!ec) return;
    if (logger_) logger_->error("Failed to remove transcript {}: {}", transcript.string(), ec.message());
    // Only the first failure is handed back; later ones are only logged.
    if (first_error && !*first_error) *first_error = ec;
}

std::vector<std::string> SessionManager::DeleteSession(const std::string& key, std::error_code* transcript_error) {
    const FileLock lock = lock_store(FileLockMode::Exclusive);
    MutexLock guard(mutex_);
    refresh_locked(/*always=*/true);
    const std::string normalized = make_session_key(key, "main");
    if (index_.find(normalized) == index_.end()) {
        if (logger_) logger_->warn("Cannot delete non-existent session: {}", normalized);
        return {};
    }
    // The session, then its direct children: grandchildren keep a parent
    // that no longer exists.
    std::vector<Index::node_type> removed;
    removed.push_back(index_.extract(normalized));
    for (auto it = index_.begin(); it != index_.end();) {
        auto next = std::next(it);
        // Only records naming this exact key as parent go: deleting "a" removes its child "b" but
        // leaves b's own child, whose parent "b" is then gone.
        if (it->second.entry().parentSessionKey == normalized) removed.push_back(index_.extract(it));
        it = next;
    }
    // One write for the session and its children, so a crash between them
    // cannot leave children whose parent is gone from the index.
    try {
        SaveIndexOrThrow();
    } catch (...) {
        // On a failed write the extracted nodes go back unchanged, cached text included.
        for (Index::node_type& node : removed) index_.insert(std::move(node));
        throw;
    }

    // Only now that no index names them do the transcripts go.
    std::error_code failed;
    for (size_t i = 0; i < removed.size(); ++i) {
        remove_transcript(removed[i].mapped().entry().sessionId, &failed);
        // Index 0 is the session itself; the rest are its children.
        if (i > 0 && logger_) logger_->info("Cascade deleted child session: {}", removed[i].key());
    }
    if (logger_) logger_->info("Deleted session: {}", normalized);
    // Without an error out-parameter a failed removal throws, although the index no longer names
    // the sessions; with one, the first error is handed back and the keys are still returned.
    if (failed && !transcript_error) throw fs::filesystem_error("remove", sessions_dir_, failed);
    if (transcript_error) *transcript_error = failed;
    std::vector<std::string> keys;
    for (const Index::node_type& node : removed) keys.push_back(node.key());
    // The session's own key comes first, then its children's.
    return keys;
}

void SessionManager::ResetSession(const std::string& key) {
    const FileLock lock = lock_store(FileLockMode::Exclusive);
    MutexLock guard(mutex_);
    refresh_locked(/*always=*/true);
    const std::string normalized = make_session_key(key, "main");
    auto found = index_.find(normalized);
    if (found == index_.end()) {
        if (logger_) logger_->warn("Cannot reset non-existent session: {}", key);
        return;
    }
    // A full copy, so a failed write restores both the old id and the old time.
    const SessionEntry before = found->second.entry();
    SessionEntry& entry = found->second.edit();
    entry.sessionId = new_session_id_locked();
    entry.updatedAt = now_ms_text();
    const std::string session_id = entry.sessionId;
    try {
        SaveIndexOrThrow();
    } catch (...) {
        found->second.edit() = before;
        throw;
    }

    // The index names the new id: the old transcript is kept as an archive.
    const fs::path transcript = transcript_path(before.sessionId);
    if (PathExists(transcript)) {
        fs::path archive = transcript;
        // The archive is named <id>.jsonl.reset.<milliseconds>, in the same directory as the live
        // transcripts.
        archive += ".reset." + now_ms_text();
        std::error_code ec;
        fs::rename(transcript, archive, ec);
        if (ec) {
            if (logger_) logger_->error("Failed to archive transcript {}: {}", transcript.string(), ec.message());
            // The index already names the new id when this throws; the old transcript keeps its
            // name.
            throw fs::filesystem_error("rename", transcript, archive, ec);
        }
        if (logger_) logger_->info("Archived transcript: {}", archive.string());
    }
    if (logger_) logger_->info("Reset session: {} -> {}", normalized, session_id);
}

bool SessionManager::AppendText(const std::string& key, const std::string& role, const std::string& text,
                                std::optional<TranscriptUsage> usage, std::string* error) {
    TranscriptEntry entry;
    // The fresh entry draws its own id and time; AppendMessage sets its parent.
    entry.message = NewOlderTextMessage(role, text);
    entry.usage = usage;
    return AppendMessage(key, entry, error);
}

bool SessionManager::AppendMessage(const std::string& key, const TranscriptEntry& entry, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // Declared outside the try so the exclusive store lock stays held through the transcript
    // write, making appends from every store take turns, while the mutex is released when the
    // block ends.
    FileLock lock;
    std::string normalized;
    std::string session_id;
    try {
        lock = lock_store(FileLockMode::Exclusive);
        MutexLock guard(mutex_);
        refresh_locked(/*always=*/false);
        auto found = index_.find(make_session_key(key, "main"));
        if (found == index_.end()) {
            if (logger_) logger_->error("Session not found: {}", key);
            return fail("Session not found: " + key);
        }
        // The stored key, not `key`, names the session's pending update time.
        normalized = found->first;
        session_id = found->second.entry().sessionId;
    } catch (const std::exception& e) {
        if (logger_) logger_->error("Failed to append to session {}: {}", key, e.what());
        return fail(e.what());
    }

    // Chained to the line the transcript ends with now, whichever store
    // wrote it; a line that cannot be read starts the chain afresh.
    const fs::path path = transcript_path(session_id);
    TranscriptEntry copy = entry;
    try {
        // An empty parent_id starts a chain, as for a new transcript or one whose last line cannot
        // be read.
        copy.parent_id = LastEntryId(path).value_or(std::string());
    } catch (const std::exception&) {
        copy.parent_id.clear();
    }
    // Text that is not UTF-8 throws here, before the file is touched.
    const std::string line = DumpJson(copy.ToJson()) + "\n";
    // errno is cleared before the call and read straight after it, so the reason names this append
    // and not an earlier call.
    errno = 0;
    const AppendResult result = AppendLine(path, line);
    const int append_errno = errno;
    if (result != AppendResult::Ok) {
        std::string why =
            (result == AppendResult::OpenFailed ? "Failed to open transcript: " : "Failed to write transcript: ") +
            path.string();
        if (append_errno != 0) why += " (" + std::generic_category().message(append_errno) + ")";
        if (logger_) logger_->error("{}", why);
        return fail(why);
    }
    MutexLock guard(mutex_);
    const std::string now = now_ms_text();
    // The time goes only to memory here; the next index write stores it, and any refresh before
    // then reapplies it.
    unsaved_updates_[normalized] = now;
    if (auto found = index_.find(normalized); found != index_.end()) found->second.edit().updatedAt = now;
    return true;
}

std::optional<std::string> SessionManager::current_session_id(const std::string& key) const {
    // The caller must already hold the store lock; `key` is looked up exactly as given, not
    // normalised.
    MutexLock guard(mutex_);
    refresh_locked(/*always=*/false);
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    return found->second.entry().sessionId;
}

std::vector<TranscriptEntry> SessionManager::LoadHistory(const std::string& key, int32_t limit) const {
    const FileLock lock = lock_store(FileLockMode::Shared);
    // The shared lock is held through the read too, so a reset or delete, which need it exclusive,
    // cannot move the transcript between lookup and read.
    const std::optional<std::string> session_id = current_session_id(make_session_key(key, "main"));
    if (!session_id) return {};
    return ReadTranscript(*session_id, limit);
}

std::vector<TranscriptEntry> SessionManager::ReadTranscript(const std::string& session_id, int32_t limit) const {
    const fs::path path = transcript_path(session_id);
    // A transcript that is there but cannot be opened is a failure of the
    // read, not an empty history. A FIFO or folder under the name holds no
    // lines, and reads as empty as it always has.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing transcript reads as no history; other status errors throw.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw std::runtime_error("Failed to read transcript " + path.string() + ": " + ec.message());
    }
    if (fs::is_regular_file(status) && !OpenRegularFileForReading(path).valid()) {
        throw std::runtime_error("Failed to read transcript " + path.string());
    }
    auto parse = [&](std::string_view line) -> std::optional<TranscriptEntry> {
        try {
            const json value = ParseJson(line);
            // Lines that are not message objects are skipped without a warning; only lines that
            // fail to parse are logged.
            if (!value.is_object()) return std::nullopt;
            auto type = value.find("type");
            if (type == value.end() || *type != "message") return std::nullopt;
            return TranscriptEntry::FromJson(value);
        } catch (const std::exception& e) {
            if (logger_) logger_->warn("Failed to parse JSONL line: {}", JsonErrorText(e));
            return std::nullopt;
        }
    };
    return ReadTranscriptEntries<TranscriptEntry>(path, limit, parse, logger_);
}

std::vector<SessionKeyHistory::Session> SessionManager::ListHistorySessions() const {
    std::vector<Session> sessions;
    // ListSessions has already sorted newest first, and this keeps that order.
    for (SessionEntry& entry : ListSessions()) {
        sessions.push_back(Session{std::move(entry.sessionKey), std::move(entry.displayName),
                                   std::move(entry.updatedAt)});
    }
    return sessions;
}

std::vector<SessionKeyHistory::Entry> SessionManager::LoadHistoryEntries(const std::string& session_key) const {
    std::vector<TranscriptEntry> history;
    {
        // The key as listed: keys read from sessions.json need not be in
        // the lowered form that normalising would give.
        const FileLock lock = lock_store(FileLockMode::Shared);
        const std::optional<std::string> session_id = current_session_id(session_key);
        if (!session_id) return {};
        history = ReadTranscript(*session_id, 0);
    }
    std::vector<Entry> entries;
    entries.reserve(history.size());
    // Only time and message are handed on; ids, parents and usage are dropped.
    for (TranscriptEntry& entry : history) entries.push_back(Entry{std::move(entry.timestamp), std::move(entry.message)});
    return entries;
}

}  // namespace orvex::legacy
