// The syntax follows git's own reader (config.c): sections "[name]",
// "[name "sub"]" and "[name.sub]", variables "name = value" or "name"
// alone, values with quotes, the escapes \t \b \n \\ \" and a backslash
// before the line's end, comments after # and ;. Anything else is refused,
// as git refuses it, so a file this reader accepts says what git reads.
#include "gate/git_config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/utils.h"
#include "platform/file.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Far beyond any real configuration file.
constexpr uint64_t kMaxConfigBytes = uint64_t{1} << 20;
// git stops at the same depth of includes.
constexpr int kMaxIncludeDepth = 10;
// Files and bytes one object reads at most, includes counted.
constexpr size_t kMaxConfigFiles = 64;
constexpr uint64_t kMaxConfigTotalBytes = uint64_t{4} << 20;
// Folders of PATH looked at for the programs named git.
constexpr size_t kMaxPathFolders = 256;
bool is_key_char(int c) {
    return std::isalnum(c) || c == '-';
}

// Reads a text as git's get_next_char does: "\r\n" is one line feed, and
// the end of the text reads as a final line feed.
class ConfigText {
public:
    explicit ConfigText(const std::string& text) : text_(text) {}

    int Next() {
        if (at_ >= text_.size()) {
            eof_ = true;
            return '\n';
        }
        int c = static_cast<unsigned char>(text_[at_++]);
        if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = static_cast<unsigned char>(text_[at_++]);
        return c;
    }
    bool eof() const { return eof_; }

private:
    const std::string& text_;
    size_t at_ = 0;
    bool eof_ = false;
};

// The value after "=", up to the line's end.
std::optional<std::string> parse_value(ConfigText& in) {
    std::string value;
    bool quote = false;
    bool comment = false;
    size_t spaces = 0;
    for (;;) {
        int c = in.Next();
        if (c == '\n') {
            if (quote) return std::nullopt;
            return value;
        }
        if (comment) continue;
        if (std::isspace(c) && !quote) {
            if (!value.empty()) ++spaces;
            continue;
        }
        if (!quote && (c == ';' || c == '#')) {
            comment = true;
            continue;
        }
        value.append(spaces, ' ');
        spaces = 0;
        if (c == '\\') {
            c = in.Next();
            switch (c) {
                case '\n':
                    continue;
                case 't':
                    c = '\t';
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case '\\':
                case '"':
                    break;
                default:
                    return std::nullopt;
            }
            value += static_cast<char>(c);
            continue;
        }
        if (c == '"') {
            quote = !quote;
            continue;
        }
        value += static_cast<char>(c);
    }
}

// "[section]", "[section.sub]" (lower-cased whole) or "[section "sub"]",
// after the "[".
std::optional<std::string> parse_section(ConfigText& in) {
    std::string name;
    for (;;) {
        int c = in.Next();
        if (in.eof()) return std::nullopt;
        if (c == ']') return name;
        if (std::isspace(c)) {
            // The quoted subsection keeps its letter case.
            do {
                if (c == '\n') return std::nullopt;
                c = in.Next();
            } while (std::isspace(c));
            if (c != '"') return std::nullopt;
            name += '.';
            for (;;) {
                c = in.Next();
                if (c == '\n') return std::nullopt;
                if (c == '"') break;
                if (c == '\\') {
                    c = in.Next();
                    if (c == '\n') return std::nullopt;
                }
                name += static_cast<char>(c);
            }
            if (in.Next() != ']') return std::nullopt;
            return name;
        }
        if (!is_key_char(c) && c != '.') return std::nullopt;
        name += static_cast<char>(std::tolower(c));
    }
}

// Where git's interpolate_path puts an include's value: "%(prefix)/..."
// below each folder git's runtime prefix may be, "~/..." and "~" in the
// home folder, "~user/..." in that account's, anything else as it stands.
// nullopt where git cannot expand it (an unknown account) or the gate
// cannot tell where it leads.
std::optional<std::vector<fs::path>> interpolate_path(const std::string& value) {
    if (value.rfind("%(prefix)/", 0) == 0) {
        const auto prefixes = GitRuntimePrefixes();
        if (!prefixes) return std::nullopt;
        std::vector<fs::path> out;
        for (const fs::path& prefix : *prefixes) out.push_back(prefix / value.substr(10));
        return out;
    }
    if (value.empty() || value[0] != '~') return std::vector<fs::path>{fs::path(value)};
    const size_t slash = std::min(value.find('/'), value.size());
    std::string home;
    if (slash == 1) {
        home = InheritedHomeDirectory();
        if (home.empty()) return std::nullopt;
    } else {
        const auto account = AccountHomeDirectoryOf(value.substr(1, slash - 1));
        if (!account) return std::nullopt;
        home = *account;
    }
    return std::vector<fs::path>{fs::path(home + value.substr(slash))};
}

bool set_in_environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::vector<fs::path>> GitRuntimePrefixes() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::vector<fs::path> out;
    const std::string folders(path);
    size_t looked = 0;
    for (size_t at = 0; at <= folders.size();) {
        const size_t end = std::min(folders.find(':', at), folders.size());
        std::string folder = folders.substr(at, end - at);
        at = end + 1;
        // An empty entry is the shell's current folder: not known here.
        if (folder.empty() || folder[0] != '/') return std::nullopt;
        if (++looked > kMaxPathFolders) return std::nullopt;
        std::error_code ec;
        const fs::path program = fs::path(folder) / "git";
        const fs::file_status status = fs::status(program, ec);
        if (!fs::exists(status)) {
            // A folder the user may not search holds no git the shell can
            // run: its search goes on past it, as execvp's does.
            if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
                ec != std::errc::permission_denied) {
                return std::nullopt;
            }
            continue;
        }
        // A git installed as <prefix>/bin/git: the folder it was built
        // for, or the one a relocatable git takes from where it lies.
        const fs::path real = fs::canonical(program, ec);
        if (ec || real.parent_path().filename() != "bin") return std::nullopt;
        const fs::path prefix = real.parent_path().parent_path();
        if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(prefix);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::vector<fs::path> GitSystemConfigFiles() {
    if (const char* system = std::getenv("GIT_CONFIG_SYSTEM"); system != nullptr && *system != '\0') {
        return {fs::path(system)};
    }
    std::vector<fs::path> out{"/etc/gitconfig"};
    // git built for another prefix keeps it below that prefix.
    for (const fs::path& prefix : GitRuntimePrefixes().value_or(std::vector<fs::path>{})) {
        if (prefix != "/usr") out.push_back(prefix / "etc" / "gitconfig");
    }
    return out;
}

std::optional<GitKeyParts> SplitGitKey(const std::string& key) {
    const auto first = key.find('.');
    const auto last = key.rfind('.');
    if (first == std::string::npos || first == last) return std::nullopt;
    return GitKeyParts{AsciiLower(key.substr(0, first)), key.substr(first + 1, last - first - 1),
                       AsciiLower(key.substr(last + 1))};
}

bool GitFalseValue(const GitConfigEntry& entry) {
    if (entry.unknown || !entry.value) return false;
    const std::string v = AsciiLower(*entry.value);
    return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}

std::string GitConfigKey(const std::string& text) {
    const auto first = text.find('.');
    if (first == std::string::npos) return AsciiLower(text);
    const auto last = text.rfind('.');
    return AsciiLower(text.substr(0, first)) + text.substr(first, last - first) + AsciiLower(text.substr(last));
}

bool IsGitInclude(const std::string& key) {
    return key == "include.path" ||
           (key.rfind("includeif.", 0) == 0 && key.size() > 15 && key.compare(key.size() - 5, 5, ".path") == 0);
}

GitConfigEntry GitCommandLineEntry(const std::string& text) {
    GitConfigEntry entry;
    const auto eq = text.find('=');
    entry.key = GitConfigKey(text.substr(0, eq));
    if (eq != std::string::npos) entry.value = text.substr(eq + 1);
    return entry;
}

std::optional<std::vector<GitConfigEntry>> ParseGitConfig(const std::string& text) {
    std::vector<GitConfigEntry> out;
    ConfigText in(text);
    std::string section;
    bool comment = false;
    // A byte-order mark may open the text; a part of one may not.
    size_t start = 0;
    static const std::string kBom = "\xef\xbb\xbf";
    while (start < kBom.size() && start < text.size() && text[start] == kBom[start]) ++start;
    if (start != 0 && start != kBom.size()) return std::nullopt;
    for (size_t i = 0; i < start; ++i) in.Next();
    for (;;) {
        const int c = in.Next();
        if (c == '\n') {
            if (in.eof()) return out;
            comment = false;
            continue;
        }
        if (comment || std::isspace(c)) continue;
        if (c == '#' || c == ';') {
            comment = true;
            continue;
        }
        if (c == '[') {
            auto name = parse_section(in);
            if (!name || name->empty()) return std::nullopt;
            section = *name + ".";
            continue;
        }
        if (!std::isalpha(c)) return std::nullopt;
        GitConfigEntry entry;
        entry.key = section + static_cast<char>(std::tolower(c));
        int next = '\n';
        for (;;) {
            next = in.Next();
            if (in.eof() || !is_key_char(next)) break;
            entry.key += static_cast<char>(std::tolower(next));
        }
        while (next == ' ' || next == '\t') next = in.Next();
        if (next != '\n') {
            if (next != '=') return std::nullopt;
            entry.value = parse_value(in);
            if (!entry.value) return std::nullopt;
        }
        out.push_back(std::move(entry));
        if (in.eof()) return out;
    }
}

std::optional<std::vector<std::string>> SplitGitAlias(const std::string& text) {
    std::vector<std::string> words(1);
    char quoted = 0;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            words.emplace_back();
        } else if (!quoted && (c == '\'' || c == '"')) {
            quoted = c;
            ++i;
        } else if (c == quoted) {
            quoted = 0;
            ++i;
        } else {
            if (c == '\\' && quoted != '\'') {
                if (++i >= text.size()) return std::nullopt;
                c = text[i];
            }
            words.back() += c;
            ++i;
        }
    }
    if (quoted) return std::nullopt;
    return words;
}

bool GitConfigFiles::Collect(const fs::path& path, int depth, std::vector<GitConfigEntry>& out) {
    if (depth > kMaxIncludeDepth || ++reads_ > kMaxConfigFiles) return false;
    consulted_.insert(path);
    // Where git's files are switched off.
    if (path == "/dev/null") return true;
    int error = 0;
    const auto text = ReadRegularFile(path, kMaxConfigBytes, &error);
    if (!text) return error == ENOENT || error == ENOTDIR;
    bytes_ += text->size();
    if (bytes_ > kMaxConfigTotalBytes) return false;
    auto entries = ParseGitConfig(*text);
    if (!entries) return false;
    for (auto& entry : *entries) {
        const bool include = IsGitInclude(entry.key);
        std::optional<std::string> target = entry.value;
        out.push_back(std::move(entry));
        if (!include) continue;
        if (!target) return false;
        const auto files = interpolate_path(*target);
        if (!files) return false;
        for (fs::path file : *files) {
            // Relative to the including file's folder.
            if (file.is_relative()) file = path.parent_path() / file;
            if (!Collect(file, depth + 1, out)) return false;
        }
    }
    return true;
}

std::optional<std::vector<GitConfigEntry>> GitConfigFiles::Read(const fs::path& path) {
    const auto known = cache_.find(path);
    if (known != cache_.end()) return known->second;
    std::vector<GitConfigEntry> entries;
    std::optional<std::vector<GitConfigEntry>> result;
    if (Collect(path, 0, entries)) result = std::move(entries);
    return cache_.emplace(path, std::move(result)).first->second;
}

std::optional<std::vector<GitConfigEntry>> GitConfigFiles::ReadIncluded(const std::string& value) {
    const auto files = interpolate_path(value);
    if (!files) return std::nullopt;
    std::vector<GitConfigEntry> out;
    for (const fs::path& file : *files) {
        // git refuses a relative include that comes from no file.
        if (!file.is_absolute()) return std::nullopt;
        const auto entries = Read(file);
        if (!entries) return std::nullopt;
        out.insert(out.end(), entries->begin(), entries->end());
    }
    return out;
}

std::optional<std::vector<GitConfigEntry>> GitConfigFiles::ReadForRepository(const GitRepository& repository) {
    std::vector<fs::path> files;
    if (!set_in_environment("GIT_CONFIG_NOSYSTEM")) files = GitSystemConfigFiles();
    if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global != nullptr && *global != '\0') {
        files.emplace_back(global);
    } else {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        files.push_back(xdg != nullptr && *xdg != '\0'
                            ? fs::path(xdg) / "git" / "config"
                            : fs::path(InheritedHomeDirectory()) / ".config" / "git" / "config");
        files.push_back(fs::path(InheritedHomeDirectory()) / ".gitconfig");
    }
    std::vector<GitConfigEntry> all;
    for (const fs::path& file : files) {
        const auto entries = Read(file);
        if (!entries) return std::nullopt;
        all.insert(all.end(), entries->begin(), entries->end());
    }
    if (repository.git_dir.empty()) return all;
    // A linked work tree keeps its configuration in the common folder, and
    // its own settings in config.worktree where the common one asks for it.
    const fs::path& common = repository.common_dir.empty() ? repository.git_dir : repository.common_dir;
    const auto shared = Read(common / "config");
    if (!shared) return std::nullopt;
    all.insert(all.end(), shared->begin(), shared->end());
    const bool worktree_config = std::any_of(shared->begin(), shared->end(), [](const GitConfigEntry& entry) {
        if (entry.key != "extensions.worktreeconfig") return false;
        if (!entry.value) return true;
        const std::string v = AsciiLower(*entry.value);
        return !(v.empty() || v == "false" || v == "no" || v == "off" || v == "0");
    });
    if (worktree_config) {
        const auto own = Read(repository.git_dir / "config.worktree");
        if (!own) return std::nullopt;
        all.insert(all.end(), own->begin(), own->end());
    }
    return all;
}

std::optional<std::vector<fs::path>> GitWorkTreesOf(const GitRepository& repository, const fs::path& dir, bool named,
                                                    const GitEnvironment& env, GitConfigFiles* files) {
    if (const auto tree = env.Get("GIT_WORK_TREE")) {
        const fs::path path(*tree);
        return std::vector<fs::path>{path.is_relative() ? dir / path : path};
    }
    std::vector<fs::path> trees{named ? dir : repository.top};
    if (repository.git_dir.empty()) return trees;
    const fs::path& common = repository.common_dir.empty() ? repository.git_dir : repository.common_dir;
    GitConfigFiles own;
    if (files == nullptr) files = &own;
    // config.worktree counts whether or not extensions.worktreeConfig asks for it.
    const std::vector<fs::path> read{common / "config", repository.git_dir / "config.worktree"};
    for (const fs::path& file : read) {
        const auto entries = files->Read(file);
        if (!entries) return std::nullopt;
        for (const GitConfigEntry& entry : *entries) {
            if (entry.key != "core.worktree") continue;
            if (entry.unknown || !entry.value || entry.value->empty()) return std::nullopt;
            const fs::path path(*entry.value);
            trees.push_back(path.is_relative() ? repository.git_dir / path : path);
        }
    }
    return trees;
}

}  // namespace orvex
