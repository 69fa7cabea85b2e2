// Programs that act on files: those that only read (and the options by
// which they write), the deleting, truncating, copying, moving and syncing
// programs, tee, sed and its script, find and what it runs, what creates
// places, and what changes their permissions, owners, times and attributes.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "gate/shell_scan_reader.h"

namespace orvex::scan_detail {

const std::set<std::string>& deleting_commands() {
    static const std::set<std::string> names = {"rm",   "unlink", "shred", "rmdir",       "srm", "del",
                                                "erase", "rd",    "ri",    "remove-item", "trash", "trash-put"};
    return names;
}

// Programs that change the permissions, owners, times, access lists or
// extended attributes of the files they are given (touch only with a date
// or a reference).
bool changes_attributes(const std::string& name) {
    static const std::set<std::string> names = {"chmod", "chown",  "chgrp",    "chcon", "setfacl",
                                                "chacl", "chattr", "setfattr", "attr",  "setcap"};
    return names.count(name) > 0;
}

namespace {

// Whether an option as given ("--ref", "--reference=x") is the long option
// `full`, which getopt lets be shortened to any prefix of three or more
// characters.
bool long_option(const std::string& given, const std::string& full) {
    const std::string name = given.substr(0, given.find('='));
    return name.size() >= 3 && name.size() <= full.size() && full.compare(0, name.size(), name) == 0;
}

// Arguments as getopt reads them.
struct Getopt {
    std::vector<std::string> options;  // as given: "-R", "--ref"
    std::vector<const Word*> operands;
    bool unknown = false;  // an option word the shell builds: any option

    bool Has(std::initializer_list<const char*> names) const {
        return std::any_of(options.begin(), options.end(), [&](const std::string& given) {
            return std::any_of(names.begin(), names.end(), [&](const char* name) {
                return given.rfind("--", 0) == 0 ? name[1] == '-' && long_option(given, name) : given == name;
            });
        });
    }
};

// Short options cluster ("-Rv", "-ovalue"); long ones may be shortened and
// take their value after "=" or as the next word; "--" ends the options.
// `valued` lists the options that take a value, long ones in full.
Getopt read_getopt(const std::vector<Word>& args, const std::set<std::string>& valued) {
    Getopt out;
    bool only_operands = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const Word& w = args[i];
        const std::string& t = w.text;
        if (only_operands || !is_option(w)) {
            out.operands.push_back(&w);
            continue;
        }
        if (t == "--") {
            only_operands = true;
            continue;
        }
        if (w.unknown()) out.unknown = true;
        if (t[1] == '-') {
            const std::string name = t.substr(0, t.find('='));
            out.options.push_back(name);
            const bool takes_value = std::any_of(valued.begin(), valued.end(), [&](const std::string& option) {
                return option.size() > 2 && option[1] == '-' && long_option(name, option);
            });
            if (takes_value && name.size() == t.size()) ++i;
            continue;
        }
        for (size_t j = 1; j < t.size(); ++j) {
            const std::string name{'-', t[j]};
            out.options.push_back(name);
            if (valued.count(name)) {
                if (j + 1 == t.size()) ++i;
                break;
            }
        }
    }
    return out;
}

}  // namespace

const std::map<std::string, ReadOnlyUse>& read_only_programs() {
    static const std::map<std::string, ReadOnlyUse> programs = [] {
        std::map<std::string, ReadOnlyUse> m;
        for (const std::string& name :
             names("cat tac head tail more wc ls dir vdir stat grep egrep fgrep zgrep zegrep zfgrep zcat bzcat xzcat "
                   "zstdcat diff cmp du df realpath readlink basename dirname pwd echo printf test [ [[ true false : "
                   "which whereis type md5sum sha1sum sha224sum sha256sum sha384sum sha512sum b2sum cksum sum od "
                   "hexdump strings cut paste nl fold fmt column comm join expand unexpand rev tr nproc id whoami "
                   "uname sleep printenv expr seq locate jq base64 base32 ps look getconf groups free uptime lsblk "
                   "exit return break continue shift wait set unset umask ulimit times jobs bg fg disown help logout "
                   "let caller dirs kill unalias")) {
            m[name];
        }
        m["sort"].writing = {"-o", "--output", "--compress-program"};
        m["sort"].files = {"-o", "--output"};
        m["less"].writing = {"-o", "-O", "--log-file", "--LOG-FILE"};
        m["less"].files = m["less"].writing;
        m["file"].writing = {"-C", "--compile"};
        m["tree"].writing = {"-o"};
        m["tree"].files = {"-o"};
        m["date"].writing = {"-s", "--set"};
        m["rg"].writing = {"--pre"};
        m["rg"].abbreviates = false;
        m["uniq"].max_operands = 1;
        m["xxd"].max_operands = 1;
        return m;
    }();
    return programs;
}

WritingUse writing_use(const ReadOnlyUse& use, const std::vector<Word>& args) {
    WritingUse out;
    std::vector<const Word*> operands;
    bool only_operands = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const Word& w = args[i];
        const std::string& t = w.text;
        if (only_operands || !is_option(w)) {
            operands.push_back(&w);
            continue;
        }
        if (t == "--") {
            only_operands = true;
            continue;
        }
        // An option the shell builds could be any option.
        if (w.unknown() && !use.writing.empty()) out.writes = true;
        for (const std::string& option : use.writing) {
            // The value: attached ("--output=x", "-ox") or the next word.
            size_t value_at = std::string::npos;
            if (option.size() > 2) {  // long: "--output", "--output=x", "--out=x"
                const auto eq = t.find('=');
                const std::string given = t.substr(0, eq);
                const bool named = given == option || (use.abbreviates && given.size() > 2 && t[1] == '-' &&
                                                       option.compare(0, given.size(), given) == 0);
                if (!named) continue;
                value_at = eq == std::string::npos ? t.size() : eq + 1;
            } else if (t[1] != '-' && t.find(option[1], 1) != std::string::npos) {
                value_at = t.find(option[1], 1) + 1;  // "-o", "-uo", "-ofile"
            } else {
                continue;
            }
            out.writes = true;
            if (!use.files.count(option)) continue;
            if (value_at < t.size()) {
                out.files.push_back(value_word(w, t.substr(value_at)));
            } else if (i + 1 < args.size()) {
                out.files.push_back(args[i + 1]);
            }
        }
    }
    if (operands.size() > use.max_operands) {
        out.writes = true;
        out.files.push_back(*operands.back());
    }
    return out;
}

namespace {

// What a sed script writes and runs.
struct SedScript {
    bool parsed = true;
    bool executes_input = false;        // "e" alone, or the s///e flag: runs text from the input
    std::vector<std::string> writes;    // w, W and s///w files
    std::vector<std::string> executes;  // "e command"
};

SedScript read_sed_script(const std::string& s) {
    SedScript out;
    const auto unreadable = [] {
        SedScript failed;
        failed.parsed = false;
        return failed;
    };
    size_t i = 0;
    const size_t n = s.size();
    auto blank = [&](char c) {
        return c == ' ' || c == '\t';
    };
    auto rest_of_line = [&]() {
        while (i < n && blank(s[i])) ++i;
        const size_t start = i;
        while (i < n && s[i] != '\n') ++i;
        return s.substr(start, i - start);
    };
    // Skips a delimited part (regex or replacement) ending at `delim`.
    auto delimited = [&](char delim) {
        while (i < n && s[i] != delim) i += s[i] == '\\' ? 2 : 1;
        if (i >= n) return false;
        ++i;
        return true;
    };
    auto address = [&]() {
        if (i < n && (std::isdigit(static_cast<unsigned char>(s[i])))) {
            while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
        } else if (i < n && s[i] == '$') {
            ++i;
        } else if (i < n && (s[i] == '/' || s[i] == '\\')) {
            char delim = '/';
            if (s[i] == '\\') {
                if (i + 1 >= n) return false;
                delim = s[i + 1];
                i += 2;
            } else {
                ++i;
            }
            if (!delimited(delim)) return false;
            while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
        } else {
            return true;  // no address
        }
        return true;
    };
    while (i < n) {
        while (i < n && (blank(s[i]) || s[i] == ';' || s[i] == '\n')) ++i;
        if (i >= n) break;
        if (s[i] == '#') {
            while (i < n && s[i] != '\n') ++i;
            continue;
        }
        if (!address()) return unreadable();
        if (i < n && s[i] == ',') {
            ++i;
            if (i < n && (s[i] == '+' || s[i] == '~')) ++i;
            if (!address()) return unreadable();
        }
        while (i < n && blank(s[i])) ++i;
        while (i < n && (s[i] == '!' || blank(s[i]))) ++i;
        if (i >= n) return unreadable();
        const char cmd = s[i++];
        switch (cmd) {
            case '{':
            case '}':
            case '=':
            case 'd':
            case 'D':
            case 'g':
            case 'G':
            case 'h':
            case 'H':
            case 'n':
            case 'N':
            case 'p':
            case 'P':
            case 'x':
            case 'z':
            case 'F':
                break;
            case 'q':
            case 'Q':
            case 'l':
            case 'L':
                while (i < n && blank(s[i])) ++i;
                while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
                break;
            case ':':
            case 'b':
            case 't':
            case 'T':
            case 'v':
                while (i < n && s[i] != ';' && s[i] != '\n') ++i;
                break;
            case 'a':
            case 'i':
            case 'c':
                while (i < n && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
                break;
            case 'r':
            case 'R':
                rest_of_line();
                break;
            case 'w':
            case 'W':
                out.writes.push_back(rest_of_line());
                break;
            case 'e': {
                const std::string command = rest_of_line();
                if (command.empty()) {
                    out.executes_input = true;
                } else {
                    out.executes.push_back(command);
                }
                break;
            }
            case 's': {
                if (i >= n || s[i] == '\n' || s[i] == '\\') return unreadable();
                const char delim = s[i++];
                if (!delimited(delim) || !delimited(delim)) return unreadable();
                while (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}' && !blank(s[i]) && s[i] != '#') {
                    const char flag = s[i++];
                    if (flag == 'w') {
                        out.writes.push_back(rest_of_line());
                        break;
                    }
                    if (flag == 'e') {
                        out.executes_input = true;
                    } else if (std::string("gpiImM").find(flag) == std::string::npos &&
                               !std::isdigit(static_cast<unsigned char>(flag))) {
                        return unreadable();
                    }
                }
                break;
            }
            case 'y': {
                if (i >= n) return unreadable();
                const char delim = s[i++];
                if (!delimited(delim) || !delimited(delim)) return unreadable();
                break;
            }
            default:
                return unreadable();
        }
        while (i < n && blank(s[i])) ++i;
        if (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}' && s[i] != '#') return unreadable();
    }
    return out;
}

}  // namespace

// What programs whose effect is known make by name: the places touch,
// mkdir, mkfifo, mknod and ln create.
void Reader::Creates(const std::string& name, const std::vector<Word>& args) {
    const auto change = [&](const Word& w) { Change(w); };
    if (name == "touch") {
        Operands(args, {"-d", "-t", "-r"}, change);
    } else if (name == "mkdir" || name == "mkfifo") {
        Operands(args, {"-m"}, change);
    } else if (name == "mknod") {
        std::vector<Word> operands;
        Operands(args, {"-m"}, [&](const Word& w) { operands.push_back(w); });
        if (!operands.empty()) Change(operands.front());
    } else if (name == "ln" || name == "link") {
        // The link is the last operand, or lands in -t's directory or,
        // alone, in the working directory.
        std::vector<Word> operands;
        std::optional<Word> directory;
        Operands(args, {"-S", "--suffix"}, [&](const Word& w) { operands.push_back(w); });
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& t = args[i].text;
            if ((t == "-t" || t == "--target-directory") && i + 1 < args.size()) directory = args[i + 1];
            if (t.rfind("--target-directory=", 0) == 0) directory = value_word(args[i], t.substr(19));
        }
        Word here;
        here.text = ".";
        const Word& link = directory ? *directory : operands.size() >= 2 ? operands.back() : here;
        Change(link);
        LinkCopy(link, true);
    }
}

// A place whose permissions, owners, times or attributes the command
// changes; `follows_links`: and wherever the links below it lead.
void Reader::Attribute(const Word& w, bool follows_links) {
    if (Truncated(out_.attributes.size() >= kMaxRecords)) return;
    ShellTarget t = Record(w, where_);
    t.follows_links = follows_links;
    out_.attributes.push_back(std::move(t));
    if (const auto written = PowerShellReading(w)) Attribute(*written, follows_links);
}

// Places that the text does not show.
void Reader::UnseenAttributes() {
    Word unseen;
    unseen.expansion = true;
    Attribute(unseen);
}

// The files a program changes, and those xargs adds from its input.
void Reader::AttributeFiles(const std::vector<const Word*>& files, bool follows_links) {
    for (const Word* w : files) Attribute(*w, follows_links);
    if (from_input_) UnseenAttributes();
}

// What programs that change permissions, owners, times and attributes
// change. The kernel confines none of it, so every file they are given
// is recorded, however it is spelled.
void Reader::Attributes(const std::string& name, const std::vector<Word>& args) {
    if (name == "chmod" || name == "chown" || name == "chgrp" || name == "chcon") {
        ModesAndOwners(name, args);
    } else if (name == "touch") {
        Touch(args);
    } else if (name == "setfacl") {
        const Getopt g = read_getopt(args, names("-m -M -x -X --set --set-file --modify --modify-file --remove "
                                                 "--remove-file --restore"));
        // "-" reads the names from input; --restore from a file.
        std::vector<const Word*> files;
        for (const Word* w : g.operands) {
            if (w->text != "-") files.push_back(w);
        }
        AttributeFiles(files, g.Has({"-R", "--recursive"}) && g.Has({"-L", "--logical"}));
        if (files.size() < g.operands.size() || g.Has({"--restore"}) || g.unknown) UnseenAttributes();
    } else if (name == "chacl") {
        const Getopt g = read_getopt(args, {});
        if (!g.Has({"-l"})) AttributeFiles(g.operands);
    } else if (name == "chattr") {
        // "+i", "-i", "=i" are the attributes to set.
        std::vector<Word> rest;
        for (const Word& w : args) {
            const bool set =
                w.text.size() > 1 &&
                (w.text[0] == '+' || w.text[0] == '=' ||
                 (w.text[0] == '-' && w.text.find_first_not_of("aAcCdDeFijmPsStTux", 1) == std::string::npos));
            if (!set) rest.push_back(w);
        }
        AttributeFiles(read_getopt(rest, names("-v -p")).operands);
    } else if (name == "setfattr") {
        const Getopt g = read_getopt(args, names("-n -v -x --name --value --remove --restore"));
        AttributeFiles(g.operands);
        if (g.Has({"--restore"}) || g.unknown) UnseenAttributes();
    } else if (name == "attr") {
        const Getopt g = read_getopt(args, names("-s -g -r -V"));
        if (g.Has({"-s", "-r"}) || g.unknown) AttributeFiles(g.operands);
    } else if (name == "setcap") {
        // Capabilities and files alternate; a capability judged as a
        // name lands in the working directory.
        AttributeFiles(read_getopt(args, names("-n")).operands);
    }
}

// chmod MODE FILE..., chown OWNER FILE..., chgrp GROUP FILE..., chcon
// CONTEXT FILE...: the first operand is no file unless a reference
// file, chcon's parts or a chmod option word that holds a mode letter
// ("-w", "-Rx": the whole word is the mode) take its place.
void Reader::ModesAndOwners(const std::string& name, const std::vector<Word>& args) {
    bool mode_given = false;
    for (const Word& w : args) {
        if (w.text == "--") break;
        if (name == "chmod" && is_option(w) && w.text[1] != '-' &&
            w.text.find_first_of("rwxXstugoa,+=01234567", 1) != std::string::npos) {
            mode_given = true;
        }
    }
    const Getopt g =
        read_getopt(args, name == "chcon" ? names("-u -r -t -l --user --role --type --range --reference")
                                          : names("--reference --from"));
    const bool recursive = g.Has({"-R", "--recursive"});
    // chown, chgrp and chcon -R -L descend through every link below;
    // chmod -R through none.
    bool follows_links = false;
    for (const std::string& option : g.options) {
        if (option == "-L" || option == "-H" || option == "-P") follows_links = option == "-L";
    }
    follows_links = follows_links && recursive && name != "chmod";
    std::vector<const Word*> files = g.operands;
    const bool given_apart =
        mode_given || g.unknown || g.Has({"--reference"}) ||
        (name == "chcon" && g.Has({"-u", "-r", "-t", "-l", "--user", "--role", "--type", "--range"}));
    // A mode or owner the shell builds and splits may hold files too.
    if (!given_apart && !files.empty() && !(files.front()->unknown() && !files.front()->quoted)) {
        files.erase(files.begin());
    }
    AttributeFiles(files, follows_links);
}

// touch with a date or a reference sets the times of existing files to
// anything. A word the shell builds from its start may be such an
// option, unless quotes keep literal text in it ("$dir/stamp").
void Reader::Touch(const std::vector<Word>& args) {
    const Getopt g = read_getopt(args, names("-d -r -t --date --reference --time"));
    bool dated = g.unknown || g.Has({"-d", "-r", "-t", "--date", "--reference"});
    for (const Word* w : g.operands) {
        const bool built = w->unknown() && (w->text.empty() || w->text[0] == '$' || w->text[0] == '`');
        const bool only_expansions =
            std::all_of(w->parts.begin(), w->parts.end(), [](const ShellWordPart& part) { return part.variable; });
        if (built && (!w->quoted || only_expansions)) dated = true;
    }
    if (dated) AttributeFiles(g.operands);
}

void Reader::Truncate(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
    static const OptionTable table = options("-c --no-create -o --io-blocks", "-r --reference -s --size");
    std::vector<Option> options;
    std::vector<const Word*> operands;
    if (!parse_options(args, table, options, operands)) Places(given, where);
    Operands(args, {"-s", "-r", "--size", "--reference"}, [&](const Word& w) { Written(w); });
}

void Reader::Tee(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
    static const OptionTable table = options("-a --append -i --ignore-interrupts -p --output-error", "");
    std::vector<Option> options;
    std::vector<const Word*> operands;
    if (!parse_options(args, table, options, operands)) Places(given, where);
    Operands(args, {}, [&](const Word& w) { Written(w); });
}

void Reader::Transfer(const std::string& name, const std::vector<Word>& args, const std::vector<Word>& given,
                      const ShellWhere& where) {
    static const OptionTable cp = options(
        "-a --archive -b --backup -d -f --force -i --interactive -H -l --link -L --dereference -n --no-clobber -P "
        "--no-dereference -p --preserve --no-preserve --parents -R -r --recursive --reflink --remove-destination "
        "--sparse -s --symbolic-link -T --no-target-directory -u --update -v --verbose -x --one-file-system -Z "
        "--context --attributes-only --copy-contents --debug --keep-directory-symlink --strip-trailing-slashes",
        "-S --suffix -t --target-directory");
    static const OptionTable mv = options(
        "-b --backup -f --force -i --interactive -n --no-clobber -T --no-target-directory -u --update -v --verbose "
        "-Z --context --strip-trailing-slashes --debug --no-copy --exchange",
        "-S --suffix -t --target-directory");
    static const OptionTable install = options(
        "-b --backup -C --compare -c -D -p --preserve-timestamps -s --strip -T --no-target-directory -v --verbose "
        "-Z --context --debug --preserve-context",
        "-g --group -m --mode -o --owner -S --suffix -t --target-directory");
    const OptionTable& table = name == "cp" ? cp : name == "mv" ? mv : install;
    std::vector<Option> options;
    std::vector<const Word*> operands;
    if (!parse_options(args, table, options, operands)) {
        Places(given, where);
        // Options not read may copy links as links: any word may be a source.
        if (name != "install") {
            for (const Word& w : args) {
                if (w.text.empty() || w.text[0] != '-' || w.unknown()) LinkCopy(w, false);
            }
        }
        return;
    }
    const Option* target_option = find_option(options, {"-t", "--target-directory"});
    const bool no_target = has_option(options, {"-T", "--no-target-directory"});
    // Links made to the sources: writes through them land on the sources.
    const bool links = name == "cp" && has_option(options, {"-s", "--symbolic-link", "-l", "--link"});
    // A move, and a copy that keeps links as links, carries over the links
    // its sources hold.
    const bool carries_links =
        name == "mv" || (name == "cp" && has_option(options, {"-a", "--archive", "-r", "-R", "--recursive", "-P",
                                                              "--no-dereference", "-d"}));
    const Word* target_dir = target_option ? &target_option->value : nullptr;
    if (!target_dir && operands.size() >= 2) {
        target_dir = operands.back();
        operands.pop_back();
    } else if (!target_dir) {
        return;
    }
    std::vector<std::string> sources;
    for (const Word* w : operands) {
        // Read as copied before the move removes it, not as a place the line makes.
        if (carries_links) LinkCopy(*w, false);
        if (name == "mv" || links) Target(*w);
        std::string base = w->text;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        sources.push_back(base.substr(base.find_last_of('/') == std::string::npos ? 0 : base.find_last_of('/') + 1));
    }
    if (links) LinkCopy(*target_dir, true);
    if (name == "mv" || no_target) {
        // -T: the target itself is replaced or filled, whatever it is.
        Target(*target_dir, ShellTarget::When::IfExists);
    } else {
        // Even /dev/null: install, and cp when told to, replace the destination.
        Target(*target_dir, ShellTarget::When::CopyOnto, std::move(sources));
    }
}

void Reader::Rsync(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
    static const OptionTable table = options(
        "-a --archive -v --verbose -r --recursive -z --compress -h --human-readable -P --progress --partial -n "
        "--dry-run -q --quiet -c --checksum -u --update -l --links -L --copy-links -p --perms -t --times -g "
        "--group -o --owner -D --devices --specials -H --hard-links -A --acls -X --xattrs -x --one-file-system -S "
        "--sparse -W --whole-file -i --itemize-changes -m --prune-empty-dirs -R --relative --stats --delete --del "
        "--delete-before --delete-during --delete-delay --delete-after --delete-excluded --delete-missing-args "
        "--remove-source-files --size-only --ignore-existing --existing --info -k --copy-dirlinks -K "
        "--keep-dirlinks -E --executability -O --omit-dir-times -J --omit-link-times -I --ignore-times --no-perms "
        "--no-owner --no-group --no-times --force --mkpath -8 --8-bit-output --list-only -F",
        "--exclude --include --filter -f --max-size --min-size --timeout --bwlimit --chmod --out-format");
    std::vector<Option> options;
    std::vector<const Word*> operands;
    const bool read = parse_options(args, table, options, operands);
    if (!read) Places(given, where);
    bool deletes = false;
    bool removes_sources = false;
    for (const Word& w : args) {
        if (w.text.rfind("--delete", 0) == 0 || w.text == "--del") deletes = true;
        if (w.text == "--remove-source-files") removes_sources = true;
    }
    std::vector<const Word*> plain;
    for (const Word& w : args) {
        if (!is_option(w)) plain.push_back(&w);
    }
    if (plain.empty()) return;
    // With links kept as links (-a, -l), or options not read, what the
    // sources hold may arrive as links.
    if (!read || has_option(options, {"-a", "--archive", "-l", "--links"})) {
        for (size_t i = 0; i + 1 < plain.size(); ++i) LinkCopy(*plain[i], false);
    }
    if (deletes || removes_sources) Target(*plain.back());
    // What it copies lands there, under names the sources hold, unless it
    // names another machine ("host:path", as rsync reads a colon first).
    const std::string to = operands.empty() ? std::string() : operands.back()->text;
    const size_t colon = to.find(':');
    if (read && operands.size() >= 2 &&
        (operands.back()->unknown() || colon == std::string::npos || colon > to.find('/'))) {
        if (out_.named_writes.size() >= kMaxRecords) out_.truncated = true;
        if (!out_.truncated) out_.named_writes.push_back(Record(*operands.back(), where));
    }
    if (removes_sources) {
        for (size_t i = 0; i + 1 < plain.size(); ++i) Target(*plain[i]);
    }
}

void Reader::Sed(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
    static const OptionTable table = options(
        "-n --quiet --silent -E -r --regexp-extended -s --separate -u --unbuffered -z --null-data --posix --debug "
        "--sandbox --follow-symlinks -b --binary --in-place",
        "-e --expression -f --file -l --line-length", "-i");
    std::vector<Option> options;
    std::vector<const Word*> operands;
    if (!parse_options(args, table, options, operands)) {
        // Unreadable options: at least whatever it is given must be in the roots.
        Places(given, where);
        if (std::any_of(args.begin(), args.end(), [](const Word& w) { return w.text.rfind("-i", 0) == 0; })) {
            Operands(args, {}, [&](const Word& w) { Target(w); });
        }
        return;
    }
    const bool in_place = has_option(options, {"-i", "--in-place"});
    std::vector<const Word*> scripts;
    for (const Option& o : options) {
        if (o.name == "-e" || o.name == "--expression") scripts.push_back(&o.value);
    }
    const bool script_file = has_option(options, {"-f", "--file"});
    if (scripts.empty() && !script_file) {
        if (operands.empty()) return;
        scripts.push_back(operands.front());
        operands.erase(operands.begin());
    }
    // A script read from a file is not seen: what sed is given must be in the roots.
    if (script_file) Places(given, where);
    for (const Word* script : scripts) {
        const SedScript read = read_sed_script(script->text);
        if (!read.parsed) {
            const bool may_write = script->text.find_first_of("wWe") != std::string::npos;
            if (may_write) {
                out_.unknown = true;
            } else {
                Places(given, where);
            }
            continue;
        }
        if (script->unknown()) Places(given, where);
        if (read.executes_input) out_.unknown = true;
        for (const std::string& command : read.executes) {
            out_.runtime = true;
            Nested(command);
        }
        for (const std::string& file : read.writes) {
            Written(value_word(*script, file));
        }
    }
    if (in_place) {
        for (const Word* w : operands) Target(*w);
    }
}

void Reader::Find(const std::vector<Word>& args, const std::vector<Word>& given, const ShellWhere& where) {
    std::vector<const Word*> starts;
    // -L (or -follow) descends through links: below a start inside the
    // roots, a link may lead anywhere.
    bool follows_links = false;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& t = args[i].text;
        if (t == "-L") follows_links = true;
        if (t == "-H" || t == "-P") follows_links = false;
        if (t == "-H" || t == "-L" || t == "-P" || t.rfind("-O", 0) == 0) continue;
        if (t == "-D") {
            ++i;
            continue;
        }
        if ((t.size() > 1 && t[0] == '-') || t == "(" || t == "!" || t == ")") break;
        starts.push_back(&args[i]);
    }
    bool removes = false;  // -delete
    bool deletes = false;  // -delete, or a program run on what it finds
    bool acts = false;
    std::vector<SimpleCommand> runs;
    bool elsewhere = false;  // -execdir, -okdir: run in the folder of each file found
    for (; i < args.size(); ++i) {
        const std::string& t = args[i].text;
        if (t == "-follow") follows_links = true;
        if (t == "-delete") removes = deletes = acts = true;
        if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") {
            deletes = acts = true;
            SimpleCommand run;
            run.out_of_order = late_;
            for (++i; i < args.size() && args[i].text != ";" && args[i].text != "+"; ++i) {
                run.words.push_back(args[i]);
            }
            runs.push_back(std::move(run));
            elsewhere = elsewhere || t == "-execdir" || t == "-okdir";
        }
        if ((t == "-fprint" || t == "-fprint0" || t == "-fprintf" || t == "-fls") && i + 1 < args.size()) {
            acts = true;
            Written(args[i + 1]);
        }
        if (t == "-files0-from") acts = true;
    }
    if (!acts) return;  // only reads
    Places(given, where);
    // Whether what -exec runs does anything to the files it is given.
    const size_t records = out_.targets.size() + out_.places.size() + out_.code.size() + out_.changes.size();
    const size_t attribute_records = out_.attributes.size();
    const size_t dirs = out_.directories.size();
    for (const SimpleCommand& run : runs) {
        if (TooDeep()) break;
        // Its words were expanded by this shell.
        Reader inner(out_, depth_ + 1, tally_);
        inner.dir_changed_ = dir_changed_;
        inner.local_ = where.local;
        inner.git_elsewhere_ = git_elsewhere_ || elsewhere;
        inner.whole_ = whole_;
        inner.certain_ = certain_;
        inner.ordered_ = ordered_;
        inner.late_ = late_;
        inner.ReadCommand(run);
    }
    Back(dirs);
    // chmod and the like run on what it finds: on the places it starts
    // from, and below them.
    if (out_.attributes.size() > attribute_records) {
        Word here;
        here.text = ".";
        for (const Word* w : starts.empty() ? std::vector<const Word*>{&here} : starts)
            Attribute(*w, follows_links);
    }
    if (!deletes) return;
    const bool changes = out_.targets.size() + out_.places.size() + out_.code.size() + out_.changes.size() >
                         records;
    Word here;
    here.text = ".";
    if (starts.empty()) starts.push_back(&here);
    for (const Word* w : starts) {
        const size_t before = out_.targets.size();
        Target(*w);
        for (size_t j = before; j < out_.targets.size(); ++j) {
            out_.targets[j].follows_links = follows_links && (removes || changes);
        }
    }
}

}  // namespace orvex::scan_detail
