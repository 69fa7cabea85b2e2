// Follows git's setup (setup.c): the discovery walk, read_gitfile_gently,
// is_git_directory with validate_headref and get_common_dir, and the
// legacy remote files of remote.c. Where git would stop with an error the
// result is nullopt too: nothing git pushes then, and the gate asks.
#include "gate/git_repository.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "core/utils.h"
#include "gate/git_config.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Folders walked up while looking for a repository.
constexpr int kMaxRepositoryDepth = 256;
// git reads a ".git" file of at most this size.
constexpr uint64_t kMaxGitFileBytes = uint64_t{1} << 20;
// HEAD and commondir are one short line; anything longer is no shape git makes.
constexpr uint64_t kMaxPointerBytes = 4096;
// packed-refs of very large repositories stay well below this.
constexpr uint64_t kMaxPackedRefsBytes = uint64_t{256} << 20;
// Entries of refs/replace and of the legacy remote folders read at most.
constexpr size_t kMaxListed = 4096;
// Folders of a work tree looked at for submodules.
constexpr size_t kMaxWorkTreeFolders = 20000;
// Loose refs and folders of refs/ looked at, at most: far beyond what a
// repository keeps unpacked.
constexpr size_t kMaxRefEntries = 20000;

// A path a variable gives, relative to where git runs.
fs::path from_cwd(const std::string& value, const fs::path& cwd) {
    const fs::path path(value);
    return path.is_relative() && !cwd.empty() ? cwd / path : path;
}

// The text with its line ends cut as git cuts them ("\n" and "\r", nothing else).
std::string without_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// validate_headref: a link whose target starts "refs/", or a file that is
// "ref:" and optional blanks before "refs/", or starts with an object name.
GitDirectoryCheck check_head(const fs::path& head) {
    std::error_code ec;
    const fs::file_status link = fs::symlink_status(head, ec);
    const fs::file_status status = fs::status(head, ec);
    if (!fs::exists(link)) return GitDirectoryCheck::Invalid;
    if (fs::is_symlink(link)) {
        const fs::path target = fs::read_symlink(head, ec);
        if (ec) return GitDirectoryCheck::Unknown;
        return target.native().rfind("refs/", 0) == 0 ? GitDirectoryCheck::Valid : GitDirectoryCheck::Invalid;
    }
    // git opens what is there: a folder reads as nothing.
    if (fs::is_directory(status)) return GitDirectoryCheck::Invalid;
    int error = 0;
    auto text = ReadRegularFile(head, kMaxPointerBytes, &error);
    if (!text) return error == ENOENT ? GitDirectoryCheck::Invalid : GitDirectoryCheck::Unknown;
    // git reads 255 bytes as a C string.
    text->resize(std::min<size_t>(text->size(), 255));
    text->resize(std::strlen(text->c_str()));
    if (text->rfind("ref:", 0) == 0) {
        size_t at = 4;
        while (at < text->size() && std::isspace(static_cast<unsigned char>((*text)[at]))) ++at;
        if (text->compare(at, 5, "refs/") == 0) return GitDirectoryCheck::Valid;
    }
    if (text->size() >= 40 && std::all_of(text->begin(), text->begin() + 40,
                                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return GitDirectoryCheck::Valid;
    }
    return GitDirectoryCheck::Invalid;
}

// access(X_OK) on a folder git needs: a missing one makes the candidate
// invalid; anything but a folder is no shape git makes.
GitDirectoryCheck check_folder(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) return GitDirectoryCheck::Invalid;
    return fs::is_directory(status) ? GitDirectoryCheck::Valid : GitDirectoryCheck::Unknown;
}

// get_common_dir: GIT_COMMON_DIR, else "commondir" read whole (an empty or
// unreadable one stops git), its line ends cut, relative to `dir`.
std::optional<fs::path> common_dir_of(const fs::path& dir, const GitEnvironment& env, const fs::path& cwd) {
    if (const auto named = env.Get("GIT_COMMON_DIR")) return from_cwd(*named, cwd);
    const fs::path file = dir / "commondir";
    std::error_code ec;
    if (!fs::exists(file, ec)) return dir;
    const auto text = ReadRegularFile(file, kMaxPointerBytes);
    if (!text || text->empty()) return std::nullopt;
    const fs::path named(without_line_ends(*text));
    const fs::path path = named.is_absolute() ? named : dir / named;
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

// read_gitfile_gently: "gitdir: " and the rest of the file up to its line
// ends, relative to the file's folder; the folder it names must be a
// repository, or git stops.
std::optional<GitRepository> follow_git_file(const fs::path& file, const fs::path& top, const GitEnvironment& env,
                                             const fs::path& cwd) {
    const auto text = ReadRegularFile(file, kMaxGitFileBytes);
    if (!text || text->rfind("gitdir: ", 0) != 0) return std::nullopt;
    const std::string named = without_line_ends(text->substr(8));
    if (named.empty() || named.find('\0') != std::string::npos) return std::nullopt;
    fs::path target(named);
    if (target.is_relative()) target = file.parent_path() / target;
    std::error_code ec;
    const fs::path real = fs::canonical(target, ec);
    if (ec) return std::nullopt;
    GitRepository repository{real, {}, top};
    if (CheckGitDirectory(real, &repository.common_dir, env, cwd) != GitDirectoryCheck::Valid) return std::nullopt;
    return repository;
}

// The folders GIT_CEILING_DIRECTORIES names: absolute ones only, their
// real paths unless an empty entry came before.
std::vector<fs::path> ceilings(const GitEnvironment& env) {
    std::vector<fs::path> out;
    const auto list = env.Get("GIT_CEILING_DIRECTORIES");
    if (!list) return out;
    bool resolve = true;
    const std::string& text = *list;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(':', at), text.size());
        const std::string entry = text.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) {
            resolve = false;
            continue;
        }
        const fs::path path(entry);
        if (!path.is_absolute()) continue;
        if (!resolve) {
            out.push_back(path.lexically_normal());
            continue;
        }
        std::error_code ec;
        const fs::path real = fs::canonical(path, ec);
        if (!ec) out.push_back(real);
    }
    for (fs::path& path : out) {
        std::string text = path.string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        path = text;
    }
    return out;
}

// Every entry below `root`, each folder listed then entered where `enter`
// lets it, links not followed, `budget` entries at most (counted down):
// visit(folder, name, kind) says whether to go on. False where it stopped,
// ran out of entries, or a folder cannot be listed.
bool walk_below(const fs::path& root, size_t& budget,
                const std::function<bool(const fs::path&, const char*, EntryKind)>& visit,
                const std::function<bool(const fs::path&)>& enter = nullptr) {
    std::vector<fs::path> folders{root};
    bool going = true;
    while (going && !folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        const bool listed = ForEachDirectoryEntry(folder.string(), [&](const char* name, EntryKind kind) {
            going = going && budget > 0 && (--budget, visit(folder, name, kind));
            if (going && kind == EntryKind::Directory && (!enter || enter(folder / name)))
                folders.push_back(folder / name);
        });
        going = going && listed;
    }
    return going;
}

bool object_name(const std::string& text) {
    return (text.size() == 40 || text.size() == 64) && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Whether a ref name lies below `folder` ("refs/heads").
bool ref_within(const std::string& ref, const std::string& folder) {
    return ref.size() > folder.size() + 1 && ref.compare(0, folder.size(), folder) == 0 && ref[folder.size()] == '/';
}

// The refs at the top of a git folder: HEAD (where `head`) a regular file
// naming a branch or an object name, no other (ORIG_HEAD, which reset and
// merge write through) a symbolic ref. git's writes take what follows
// "ref:" as a path below the git folder whatever it holds
// ("modules/m/refs/replace/x", "main-worktree/HEAD"); only a message git
// keeps there (a name ending in MSG, as COMMIT_EDITMSG) may begin as one
// does. FETCH_HEAD, which can be large, git writes as a file.
bool top_refs_plain(const fs::path& dir, bool head) {
    bool plain = true;
    const bool listed = ForEachDirectoryEntry(dir.string(), [&](const char* entry, EntryKind kind) {
        // Names git takes for refs there: HEAD, ORIG_HEAD, ...
        const std::string name = entry;
        if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos || name == "FETCH_HEAD" ||
            (name == "HEAD" && !head) || kind == EntryKind::Directory) {
            return;
        }
        const uint64_t bound = name == "HEAD" ? kMaxPointerBytes : kMaxGitFileBytes;
        const auto text = kind == EntryKind::File ? ReadRegularFile(dir / name, bound) : std::nullopt;
        const auto target = text ? GitSymbolicRefTarget(*text) : std::nullopt;
        if (name == "HEAD") {
            plain = plain && text &&
                    (object_name(without_line_ends(*text)) || (target && ref_within(*target, "refs/heads")));
        } else if (!text || (target && !name.ends_with("MSG"))) {
            plain = false;
        }
    });
    return listed && plain && (!head || EntryKindAt((dir / "HEAD").string()) == EntryKind::File);
}

// Whether the common folder's refs live in a store the gate does not read.
bool ref_store_unread(const fs::path& common) {
    std::error_code ec;
    const fs::file_status reftable = fs::symlink_status(common / "reftable", ec);
    if (fs::exists(reftable) || (ec && ec != std::errc::no_such_file_or_directory)) return true;
    // git reads the repository's format from this file alone, includes
    // not followed, and takes only "files" besides the stores it refuses.
    int error = 0;
    const auto config = ReadRegularFile(common / "config", kMaxPointerBytes * 256, &error);
    if (!config) return error != ENOENT;
    const auto entries = ParseGitConfig(*config);
    if (!entries) return true;
    return std::any_of(entries->begin(), entries->end(), [](const GitConfigEntry& entry) {
        return entry.key == "extensions.refstorage" && entry.value != std::optional<std::string>("files");
    });
}

// The loose refs below `base`/refs (the common folder's, `shared`, which
// must be there, or a linked work tree's own: refs/bisect, refs/rewritten):
// each a folder, or a regular file that is no symbolic ref but a remote's
// HEAD naming one of that remote's refs.
bool loose_refs_plain(const fs::path& base, bool shared) {
    const auto refs = EntryKindAt((base / "refs").string());
    if (!refs && !shared) return true;
    if (refs != EntryKind::Directory) return false;
    size_t budget = kMaxRefEntries;
    return walk_below(base / "refs", budget, [&](const fs::path& folder, const char* name, EntryKind kind) {
        const auto text = kind == EntryKind::File ? ReadRegularFile(folder / name, kMaxPointerBytes) : std::nullopt;
        if (!text) return kind == EntryKind::Directory;
        const auto target = GitSymbolicRefTarget(*text);
        if (!target) return true;
        // refs/remotes/<name>/HEAD, as clone and remote set-head make it.
        const std::string remote = folder.lexically_relative(base).string();
        return remote.rfind("refs/remotes/", 0) == 0 && std::strcmp(name, "HEAD") == 0 && ref_within(*target, remote);
    });
}

// What the look open on this thread has read (GitRefsLook), by folder.
struct LookReading {
    std::map<fs::path, bool> unread;
    std::map<fs::path, bool> replaced;
    std::map<std::pair<fs::path, char>, bool> plain;
};
thread_local int looks_open = 0;
thread_local LookReading look_reading;

// read() once for the look open on this thread, else every time.
template <typename Key, typename Read>
bool once(std::map<Key, bool> LookReading::*cache, const Key& key, const Read& read) {
    if (looks_open == 0) return read();
    std::map<Key, bool>& known = look_reading.*cache;
    if (const auto it = known.find(key); it != known.end()) return it->second;
    const bool value = read();
    known.emplace(key, value);
    return value;
}

// Whether the common folder `common` holds replace refs, loose or packed;
// unreadable counts as holding them.
bool replace_refs_in(const fs::path& common) {
    std::error_code ec;
    // Loose replace refs: any file below refs/replace.
    const fs::path loose = common / "refs" / "replace";
    size_t budget = kMaxListed;
    if (fs::exists(fs::symlink_status(loose, ec)) &&
        !walk_below(loose, budget, [](auto&, auto, EntryKind kind) { return kind == EntryKind::Directory; })) {
        return true;
    }
    // Packed ones: "<name> refs/replace/...".
    int error = 0;
    const auto packed = ReadRegularFile(common / "packed-refs", kMaxPackedRefsBytes, &error);
    if (!packed) return error != ENOENT;
    for (size_t at = 0; at < packed->size();) {
        const size_t end = std::min(packed->find('\n', at), packed->size());
        const size_t space = packed->find(' ', at);
        if (space < end && packed->compare(space + 1, 13, "refs/replace/") == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> GitEnvironment::Get(const std::string& name) const {
    if (const auto set = set_.find(name); set != set_.end()) {
        if (!set->second || set->second->empty()) return std::nullopt;
        return set->second;
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool GitEnvironment::True(const std::string& name) const {
    const auto value = Get(name);
    if (!value) return false;
    const std::string v = AsciiLower(*value);
    if (v == "true" || v == "yes" || v == "on") return true;
    char* end = nullptr;
    const long number = std::strtol(v.c_str(), &end, 10);
    return end != v.c_str() && *end == '\0' && number != 0;
}

GitDirectoryCheck CheckGitDirectory(const fs::path& dir, fs::path* common, const GitEnvironment& env,
                                    const fs::path& cwd) {
    const GitDirectoryCheck head = check_head(dir / "HEAD");
    if (head != GitDirectoryCheck::Valid) return head;
    const auto shared = common_dir_of(dir, env, cwd);
    if (!shared) return GitDirectoryCheck::Unknown;
    GitDirectoryCheck objects;
    if (const auto named = env.Get("GIT_OBJECT_DIRECTORY")) {
        objects = check_folder(from_cwd(*named, cwd));
    } else {
        objects = check_folder(*shared / "objects");
    }
    if (objects != GitDirectoryCheck::Valid) return objects;
    const GitDirectoryCheck refs = check_folder(*shared / "refs");
    if (refs == GitDirectoryCheck::Valid && common) *common = *shared;
    return refs;
}

std::optional<GitRepository> FindGitRepository(const fs::path& dir, const GitEnvironment& env) {
    std::error_code ec;
    // git walks up from the real path the system gives as its working folder.
    const fs::path start = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(start, ec)) return std::nullopt;
    const std::vector<fs::path> ceiling = ceilings(env);
    std::optional<uint64_t> device;
    if (!env.True("GIT_DISCOVERY_ACROSS_FILESYSTEM")) {
        device = FileSystemOf(start.string());
        if (!device) return std::nullopt;
    }
    fs::path at = start;
    for (int depth = 0; depth < kMaxRepositoryDepth; ++depth) {
        const fs::path dot_git = at / ".git";
        const fs::file_status status = fs::status(dot_git, ec);
        if (fs::is_regular_file(status)) return follow_git_file(dot_git, at, env, start);
        if (fs::exists(status)) {
            GitRepository repository{dot_git, {}, at};
            const GitDirectoryCheck check = CheckGitDirectory(dot_git, &repository.common_dir, env, start);
            if (check == GitDirectoryCheck::Valid) return repository;
            if (check == GitDirectoryCheck::Unknown) return std::nullopt;
        }
        // A bare repository.
        GitRepository bare{at, {}, at};
        const GitDirectoryCheck check = CheckGitDirectory(at, &bare.common_dir, env, start);
        if (check == GitDirectoryCheck::Valid) return bare;
        if (check == GitDirectoryCheck::Unknown) return std::nullopt;
        if (!at.has_relative_path()) return GitRepository{};
        const fs::path parent = at.parent_path();
        // git does not go into a ceiling folder, nor onto another file system.
        if (std::find(ceiling.begin(), ceiling.end(), parent) != ceiling.end()) return GitRepository{};
        if (device && FileSystemOf(parent.string()) != device) return GitRepository{};
        at = parent;
    }
    // git walks on where the gate stops looking: what it finds is unknown.
    return std::nullopt;
}

std::optional<GitRepository> OpenGitDirectory(const fs::path& git_dir, const fs::path& work,
                                              const GitEnvironment& env) {
    const fs::path named = from_cwd(git_dir.string(), work);
    std::error_code ec;
    const fs::file_status status = fs::status(named, ec);
    if (fs::is_regular_file(status)) {
        // git refuses what it cannot follow.
        return follow_git_file(named, work, env, work);
    }
    GitRepository repository{named, {}, work};
    const GitDirectoryCheck check = CheckGitDirectory(named, &repository.common_dir, env, work);
    if (check == GitDirectoryCheck::Unknown) return std::nullopt;
    if (check == GitDirectoryCheck::Invalid) return GitRepository{};
    return repository;
}

std::optional<GitRepository> FindCommandRepository(const fs::path& dir, const GitEnvironment& env,
                                                   const std::optional<fs::path>& git_dir) {
    if (git_dir) return OpenGitDirectory(*git_dir, dir, env);
    if (const auto named = env.Get("GIT_DIR")) return OpenGitDirectory(*named, dir, env);
    return FindGitRepository(dir, env);
}

bool GitFolderHoldsLink(const std::string& dir, size_t& budget, const std::function<bool(const std::string&)>& skip) {
    const fs::path root(dir);
    bool link = false;
    const bool whole = walk_below(
        root, budget,
        [&](const fs::path&, const char*, EntryKind kind) {
            link = kind != EntryKind::Directory && kind != EntryKind::File;
            return !link;
        },
        [&](const fs::path& folder) { return !skip || !skip(folder.lexically_relative(root).string()); });
    return link || !whole;
}

bool GitRefsUnread(const GitRepository& repository) {
    const fs::path& common = repository.common_dir.empty() ? repository.git_dir : repository.common_dir;
    return once(&LookReading::unread, common, [&] { return ref_store_unread(common); });
}

GitRefsLook::GitRefsLook() {
    if (looks_open++ == 0) look_reading = {};
}

GitRefsLook::~GitRefsLook() {
    if (--looks_open == 0) look_reading = {};
}

bool GitRefsPlain(const GitRepository& repository) {
    if (repository.git_dir.empty()) return true;
    const fs::path& own = repository.git_dir;
    const fs::path& common = repository.common_dir.empty() ? own : repository.common_dir;
    // Each folder's part read once: the common folder's refs are the same
    // for every work tree of the repository.
    const auto read = [](const fs::path& dir, char part, const auto& plain) {
        return once(&LookReading::plain, std::make_pair(dir, part), plain);
    };
    return !GitRefsUnread(repository) && read(own, 'H', [&] { return top_refs_plain(own, true); }) &&
           read(common, 'S', [&] { return loose_refs_plain(common, true); }) &&
           (common == own || (read(common, 'T', [&] { return top_refs_plain(common, false); }) &&
                              read(own, 'O', [&] { return loose_refs_plain(own, false); })));
}

std::optional<std::string> GitSymbolicRefTarget(const std::string& text) {
    if (text.rfind("ref:", 0) != 0) return std::nullopt;
    size_t from = 4;
    size_t to = text.size();
    while (from < to && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
    while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1]))) --to;
    if (std::any_of(text.begin() + from, text.begin() + to, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        return "";
    }
    std::vector<size_t> ends;  // of the parts kept, in `out`
    std::string out;
    for (size_t at = from; at < to;) {
        const size_t end = std::min(text.find('/', at), to);
        const std::string part = text.substr(at, end - at);
        at = end + 1;
        if (part == ".." && ends.size() < 2) return "";  // out of refs/, where links may lead anywhere
        if (part == "..") ends.pop_back();
        out.resize(ends.empty() ? 0 : ends.back());
        if (part.empty() || part == "." || part == "..") continue;
        out += (out.empty() ? "" : "/") + part;
        ends.push_back(out.size());
    }
    return out;
}

bool GitHistoryRewritten(const GitRepository& repository, bool replace_refs, const GitEnvironment& env,
                         const fs::path& cwd) {
    const fs::path& common = repository.common_dir.empty() ? repository.git_dir : repository.common_dir;
    std::error_code ec;
    std::vector<fs::path> graft_files;
    if (const auto named = env.Get("GIT_GRAFT_FILE")) {
        // git opens a relative one after it moved to the work tree's top.
        graft_files.push_back(from_cwd(*named, repository.top));
        if (!cwd.empty()) graft_files.push_back(from_cwd(*named, cwd));
    } else {
        graft_files.push_back(common / "info" / "grafts");
    }
    for (const fs::path& grafts : graft_files) {
        const fs::file_status graft_status = fs::symlink_status(grafts, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return true;
        if (!fs::exists(graft_status)) continue;
        // An empty file grafts nothing; anything else counts.
        if (!fs::is_regular_file(graft_status) || fs::file_size(grafts, ec) != 0 || ec) return true;
    }
    if (!replace_refs) return false;
    if (env.Get("GIT_REPLACE_REF_BASE")) return true;
    return GitRefsUnread(repository) || once(&LookReading::replaced, common, [&] { return replace_refs_in(common); });
}

std::optional<std::vector<GitLegacyRemote>> ReadLegacyRemotes(const GitRepository& repository) {
    const fs::path& common = repository.common_dir.empty() ? repository.git_dir : repository.common_dir;
    std::vector<GitLegacyRemote> out;
    for (const char* folder : {"remotes", "branches"}) {
        const fs::path dir = common / folder;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(dir, ec))) continue;
        std::vector<std::string> names;
        bool too_many = false;
        if (!ForEachDirectoryEntry(dir.string(),
                                   [&](const char* name, EntryKind kind) {
                                       // A folder is no remote git can name ("/" is not in a remote's name).
                                       if (kind == EntryKind::Directory) return;
                                       if (names.size() >= kMaxListed) too_many = true;
                                       names.emplace_back(name);
                                   }) ||
            too_many) {
            return std::nullopt;
        }
        for (const std::string& name : names) {
            int error = 0;
            const auto text = ReadRegularFile(dir / name, kMaxPointerBytes * 16, &error);
            if (!text) {
                if (error == ENOENT) continue;
                return std::nullopt;
            }
            GitLegacyRemote remote;
            remote.name = name;
            if (std::string(folder) == "remotes") {
                // Each line, its trailing blanks cut: "URL:", "Push:" and
                // the value after blanks.
                for (size_t at = 0; at < text->size();) {
                    const size_t end = std::min(text->find('\n', at), text->size());
                    std::string line = text->substr(at, end - at);
                    at = end + 1;
                    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
                    const auto value = [&](size_t from) {
                        while (from < line.size() && std::isspace(static_cast<unsigned char>(line[from]))) ++from;
                        return line.substr(from);
                    };
                    if (line.rfind("URL:", 0) == 0) remote.urls.push_back(value(4));
                    if (line.rfind("Push:", 0) == 0) remote.push.push_back(value(5));
                }
            } else {
                // The first line, trimmed: "url#branch" pushes HEAD to
                // that branch (the default branch without one).
                std::string line = text->substr(0, text->find('\n'));
                while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
                const size_t first = line.find_first_not_of(" \t\n\v\f\r");
                if (first == std::string::npos) continue;
                line = line.substr(first);
                const size_t hash = line.find('#');
                remote.urls.push_back(line.substr(0, hash));
                remote.push.push_back("HEAD:refs/heads/" +
                                      (hash == std::string::npos ? std::string("master") : line.substr(hash + 1)));
            }
            out.push_back(std::move(remote));
        }
    }
    return out;
}

std::optional<std::vector<fs::path>> GitSubmoduleCandidates(const fs::path& top) {
    std::vector<fs::path> out;
    std::vector<fs::path> folders{top};
    size_t seen = 0;
    bool unknown = false;
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        if (++seen > kMaxWorkTreeFolders) return std::nullopt;
        const bool listed = ForEachDirectoryEntry(folder.string(), [&](const char* name, EntryKind kind) {
            const fs::path entry = folder / name;
            if (std::strcmp(name, ".git") == 0) {
                if (folder != top) out.push_back(folder);
                return;
            }
            if (kind == EntryKind::Directory) {
                folders.push_back(entry);
            } else if (kind == EntryKind::Other) {
                // git changes into a link to a folder as into the folder.
                std::error_code ec;
                const fs::file_status status = fs::status(entry, ec);
                if (fs::is_directory(status) && fs::exists(fs::status(entry / ".git", ec))) out.push_back(entry);
            }
        });
        if (!listed) unknown = true;
    }
    if (unknown) return std::nullopt;
    return out;
}

}  // namespace orvex
