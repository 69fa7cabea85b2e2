// Where the line's programs run. bash keeps its own idea of where it is
// ($PWD): cd and pushd join a relative path to it and let ".." remove the
// name before it, so "cd lnk/.." stays where the line was wherever lnk
// leads, and "cd lnk && cd .." comes back. Only -P (or set -P) asks the
// kernel, which follows the link first. A bare relative name goes to the
// first of CDPATH's folders that holds it. A program's own changes (env -C,
// git -C) are chdir calls: the kernel's, from where the program starts.
#include <cstdlib>
#include <set>
#include <system_error>

#include "core/utils.h"
#include "gate/risk_detail.h"
#include "gate/shell_command_scan.h"

namespace orvex::risk_detail {

namespace fs = std::filesystem;

namespace {

// The one text a change of directory names; nullopt when it may name
// several or a glob leads to whatever it matches.
std::optional<std::string> single_text(const ShellWord& to, const ShellScan& scan) {
    const auto texts = shell_word_values(to, scan);
    if (!texts || texts->size() != 1 || texts->front().empty()) return std::nullopt;
    if (glob_of(to, texts->front()) != std::string::npos) return std::nullopt;
    return texts->front();
}

// A name cd looks up in CDPATH's folders: relative, and not starting with
// "." or ".." as a whole name.
bool searched_in_cdpath(const std::string& text) {
    if (text[0] == '/' || text[0] == '~') return false;
    return text != "." && text != ".." && text.rfind("./", 0) != 0 && text.rfind("../", 0) != 0;
}

// Where bash starts: $PWD when it names the directory the shell starts in
// (bash keeps it, links and all), else the physical path getcwd gives.
fs::path starting_pwd(const fs::path& cwd) {
    std::error_code ec;
    if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
        const fs::path given(pwd);
        if (given.lexically_normal() == given && fs::equivalent(given, cwd, ec) && !ec) return given;
    }
    const fs::path physical = fs::weakly_canonical(cwd, ec);
    return ec ? cwd : physical;
}

}  // namespace

Directories::Directories(const ShellScan& scan, const PlaceJudge& judge, bool anywhere)
    : scan_(scan), judge_(judge), anywhere_(anywhere) {
    // Every place is followed wherever it is, so that a line that passes
    // through a folder outside on its way back is followed back; a place
    // outside is given out only `anywhere`.
    Place start;
    start.physical = judge.cwd();
    start.logical = starting_pwd(judge.cwd());
    start.way = start.logical;
    at_.push_back(std::move(start));
}

std::optional<fs::path> Directories::Of(const ShellWhere& where) {
    std::optional<fs::path> dir = At(where.dirs);
    for (const auto& change : where.local) {
        if (!dir) break;
        const auto text = single_text(change, scan_);
        dir = text ? Physical(*dir, *text) : std::nullopt;
    }
    if (dir && !anywhere_ && !judge_.Allows(*dir, false)) return std::nullopt;
    return dir;
}

std::optional<fs::path> Directories::WayTo(const ShellWhere& where) {
    std::optional<fs::path> way = At(where.dirs) ? at_[std::min(where.dirs, at_.size() - 1)].way : std::nullopt;
    for (const auto& change : where.local) {
        const auto text = single_text(change, scan_);
        if (!way || !text || starts_with(*text, "~")) return std::nullopt;
        way = *way / *text;
    }
    return way;
}

std::optional<fs::path> Directories::At(size_t n) {
    while (at_.size() <= n && at_.size() <= scan_.directories.size()) at_.push_back(Step(at_.size() - 1));
    return at_[std::min(n, at_.size() - 1)].physical;
}

Directories::Place Directories::Step(size_t index) {
    const ShellDirectoryChange change =
        index < scan_.directory_changes.size() ? scan_.directory_changes[index] : ShellDirectoryChange();
    // popd: back where the line was before its pushd.
    if (change.back_to != std::string::npos) return change.back_to < at_.size() ? at_[change.back_to] : Place();
    const Place& previous = at_.back();
    if (!previous.physical || !previous.logical) return {};
    const auto text = single_text(scan_.directories[index], scan_);
    if (!text) return {};
    // One change to a text, as bash makes it from where the line is.
    const auto to = [&](const std::string& target) -> Place {
        // A physical change walks the text from where the kernel is; a
        // logical one the new $PWD, unless a physical one left it there.
        const std::optional<fs::path> way =
            previous.way && !starts_with(target, "~") ? std::optional(*previous.way / target) : std::nullopt;
        if (change.physical) {
            const auto dir = Physical(*previous.physical, target);
            return {dir, dir, way};
        }
        const auto pwd = Logical(*previous.logical, target);
        if (!pwd) return {};
        const auto dir = Physical(fs::path("/"), pwd->string());
        return {dir, dir ? pwd : std::nullopt, previous.way == previous.logical ? pwd : way};
    };
    if (!searched_in_cdpath(*text)) return to(*text);
    switch (change.cdpath) {
        case ShellDirectoryChange::CdPath::Unknown:
            return {};
        case ShellDirectoryChange::CdPath::Inherited: {
            // A CDPATH from the environment: bash may find the name there first.
            const char* cdpath = std::getenv("CDPATH");
            if (cdpath != nullptr && *cdpath != '\0') return {};
            return to(*text);
        }
        case ShellDirectoryChange::CdPath::Set:
            break;
    }
    const std::set<std::string> values(change.cdpath_values.begin(), change.cdpath_values.end());
    if (values.size() != 1) return {};
    const std::string& value = *values.begin();
    if (value.empty()) return to(*text);
    // The first folder of CDPATH: the name there when it is a directory
    // now; when it is not, bash may look further, or the line may make it
    // before the change runs, so where it goes is not known.
    const std::string first = value.substr(0, value.find(':'));
    const Place place = to((first.empty() ? std::string(".") : first) + "/" + *text);
    std::error_code ec;
    if (!place.physical || !fs::is_directory(*place.physical, ec)) return {};
    return place;
}

std::optional<fs::path> Directories::Physical(const fs::path& from, const std::string& text) const {
    return judge_.Directory(text, from, true);
}

// $PWD after a logical change: the text joined to it, "." dropped and ".."
// removing the name before it, once that name is a directory (bash checks
// it, through links). Where it is not, or cannot be looked at, bash's
// change fails or goes where the line may make something first: unknown.
std::optional<fs::path> Directories::Logical(const fs::path& pwd, const std::string& text) const {
    std::string joined = text;
    if (text[0] == '~') {
        const auto slash = text.find('/');
        if (text.substr(0, slash) != "~") return std::nullopt;  // ~user
        const std::string home = InheritedHomeDirectory();
        if (home.empty() || home[0] != '/') return std::nullopt;
        joined = home + (slash == std::string::npos ? std::string() : text.substr(slash));
    } else if (text[0] != '/') {
        joined = pwd.string() + "/" + text;
    }
    fs::path out("/");
    for (size_t from = 0; from <= joined.size();) {
        size_t end = joined.find('/', from);
        if (end == std::string::npos) end = joined.size();
        const std::string name = joined.substr(from, end - from);
        from = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            std::error_code ec;
            if (!fs::is_directory(out, ec) || ec) return std::nullopt;
            out = out.parent_path();
            continue;
        }
        out /= name;
    }
    return out;
}

}  // namespace orvex::risk_detail
