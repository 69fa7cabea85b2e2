// Programs that hand work to a service already running, the text handed to
// programs the reader does not know (with what feeds them through a pipe),
// and command names the shell builds, read again as each literal name the
// line gives them.
#include <algorithm>
#include <cctype>
#include <set>

#include "gate/shell_scan_reader.h"

namespace orvex::scan_detail {

namespace {

// A command name built from variables is read as at most this many names,
// and a line reads at most this many such names in all.
constexpr size_t kMaxNames = 16;
constexpr size_t kMaxRenames = 256;

}  // namespace

// Programs that pass what they are given to a service already running,
// mostly over a socket, so that it runs outside the processes the command
// starts.
bool hands_to_service(const std::string& name) {
    static const std::set<std::string> names = {"systemd-run", "systemctl",  "tmux",     "screen",  "docker",
                                                "podman",      "nerdctl",    "ssh",      "busctl",  "dbus-send",
                                                "gdbus",       "emacsclient", "flatpak-spawn"};
    return names.count(name) > 0;
}

// Whether a text names a program that hands work to a running service:
// "tmux", "/usr/bin/docker", "$(command -v tmux)", "t=ssh".
bool names_service(const std::string& text) {
    std::string token;
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
            token += c;
            continue;
        }
        if (!token.empty() && hands_to_service(command_name(token))) return true;
        token.clear();
    }
    return false;
}

// Text handed to a program the reader does not know: its name and words
// as written, its input as far as the line shows it, and the text of
// the commands that feed it through a pipe.
void Reader::Handed(const std::string& name, const std::vector<Word>& words, const SimpleCommand& cmd) {
    if (out_.handed.size() >= kMaxRecords) {
        out_.truncated = true;
        return;
    }
    std::string text = name;
    for (const Word& w : words) text += " " + w.raw;
    text += "\n" + cmd.stdin_text;
    const SimpleCommand* at = &cmd;
    for (int hops = 0; at->piped; ++hops) {
        const SimpleCommand* feeder =
            commands_ && at->fed_by < commands_->size() && hops < kMaxDepth ? &(*commands_)[at->fed_by] : nullptr;
        const bool compound = feeder && std::all_of(feeder->words.begin(), feeder->words.end(), [](const Word& w) {
                                  return !w.quoted && is_prefix_keyword(w.text);
                              });
        if (!feeder || compound) {
            // What a compound command prints: anything the line holds.
            if (!line_handed_ && whole_) out_.handed.push_back(*whole_);
            line_handed_ = true;
            break;
        }
        for (const Word& w : feeder->words) text += " " + w.raw;
        text += "\n" + feeder->stdin_text;
        at = feeder;
    }
    out_.handed.push_back(std::move(text));
}

// A command whose name the shell builds. The program is not known, so
// what it is handed keeps the deletion check; a running service named
// in the name, or in a text the line gives one of its variables, makes
// it that service; and it is read again as each literal name the line
// gives it (t=tmux; $t ... is read as tmux ...).
void Reader::NameUnread(const SimpleCommand& cmd, size_t k) {
    const Word& head = cmd.words[k];
    Handed(head.raw, std::vector<Word>(cmd.words.begin() + static_cast<long>(k) + 1, cmd.words.end()), cmd);
    const std::set<std::string>& services = tally_.all_services ? *tally_.all_services : tally_.services;
    bool service = names_service(head.raw);
    for (const std::string& variable : variables_in(head.raw)) {
        tally_.naming.insert(variable);
        service = service || services.count(variable) > 0;
    }
    if (service) out_.hands_to_service = true;
    if (head.substitution || head.ansi_c || head.brace || head.parts.empty()) return;
    const auto names = composed_values(head, tally_.all_values ? *tally_.all_values : out_.values, kMaxNames);
    for (const std::string& value : names.value_or(std::vector<std::string>())) {
        if (renaming_ >= kMaxDepth || ++tally_.renames > kMaxRenames) {
            out_.truncated = true;
            return;
        }
        // Unquoted, the value is split into words; empty, it is gone.
        SimpleCommand named = cmd;
        named.outputs.clear();  // already recorded
        named.words.erase(named.words.begin() + static_cast<long>(k));
        size_t at = k;
        for (size_t from = value.find_first_not_of(" \t\n"); from != std::string::npos;
             from = value.find_first_not_of(" \t\n", from)) {
            const size_t end = std::min(value.find_first_of(" \t\n", from), value.size());
            Word piece;
            piece.text = piece.raw = value.substr(from, end - from);
            piece.glob_at = piece.text.find_first_of("*?[");
            named.words.insert(named.words.begin() + static_cast<long>(at++), std::move(piece));
            from = end;
        }
        ++renaming_;
        ReadCommand(named);
        --renaming_;
    }
}

// The names of the variables a word expands ($x, ${x}, also inside
// substitutions).
std::set<std::string> Reader::variables_in(const std::string& raw) {
    std::set<std::string> out;
    for (size_t at = raw.find('$'); at != std::string::npos; at = raw.find('$', at + 1)) {
        size_t from = at + 1;
        if (from < raw.size() && raw[from] == '{') ++from;
        size_t end = from;
        while (end < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[end])) || raw[end] == '_')) ++end;
        if (end > from) out.insert(raw.substr(from, end - from));
    }
    return out;
}

}  // namespace orvex::scan_detail
