#include "tools/shell_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/text_encoding.h"
#include "platform/fd_io.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tools/process_runner.h"
#include "confinement/confined_command.h"
#include "confinement/refused_signals.h"
#include "confinement/refused_writes.h"
#include "confinement/session_confinement.h"
#include "tools/tool_output.h"
#include "tools/tool_params.h"

namespace orvex {
namespace {

using json = nlohmann::json;

constexpr int32_t kMaxShellTimeoutMs = 600000;

constexpr const char* kTimeoutDescription = "Optional timeout in milliseconds (max 600000)";

// What both shells' descriptions say about confinement and the way out of it.
constexpr const char* kConfinementSentence =
    "Commands run confined to the workspace and its temporary folder ($TMPDIR): the kernel refuses their writes "
    "elsewhere, and the places a command's standard error reports as refused are listed at the end of the result "
    "after \"Writes refused by confinement\". A part that must write elsewhere (a cache or a repository outside the "
    "workspace, say) can run with `unconfined` set to true, which asks the user for approval.";

constexpr const char* kUnconfinedDescription =
    "Set to true to run the command without confinement, for a part that must write outside the workspace and its "
    "temporary folder; asks the user for approval first";

constexpr const char* kBashDescription =
    "Executes a given shell command and returns its output.\n"
    "\n"
    "- Each command starts in the project directory. Shell state (working directory, variables, "
    "functions, aliases) does not persist between commands.\n"
    "- The shell is bash, run non-interactively without any user profile or rc files. Use POSIX "
    "syntax, forward slashes and Unix commands; redirect with POSIX forms such as `2>/dev/null`. Use "
    "the PowerShell tool only for work that needs PowerShell.\n"
    "- Standard input is empty: commands that wait for input get end of input at once, so pass "
    "non-interactive flags (for example `-y`).\n"
    "- Read, edit, write and search files with the dedicated tools (Read, Write, Patch, Glob, Grep), "
    "not with `cat`, `head`, `tail`, `sed`, `awk`, `echo` redirections, `find` or `grep`.\n"
    "\n"
    "Rules:\n"
    "- Quote paths that contain spaces with double quotes, e.g. `cd \"my dir\"`.\n"
    "- Keep the working directory: prefer absolute paths over `cd`.\n"
    "- `timeout` is optional, in milliseconds, at most 600000 (10 minutes); without it the command "
    "runs until it ends or the user stops the turn.\n"
    "- Chain commands that depend on each other with `&&`; use `;` only when a later command must "
    "run even if an earlier one fails. Independent commands may go in separate calls.\n"
    "- Output on standard output and standard error is returned together; a non-zero exit status "
    "is reported as an error with that output.\n"
    "- Git: never change git config, never force-push, never skip hooks (--no-verify), and commit or "
    "push only when the user asks for it. Check `git status` and `git diff` before committing.\n"
    "- Do not add `sleep` between commands that can run at once; to wait for something, poll for "
    "the condition instead.\n"
    "- A process started in the background (`&`) keeps running after the call returns; its later "
    "output is not collected.";

constexpr const char* kBashCommandDescription =
    "Clear, concise description of what this command does in active voice. Never use words like "
    "\"complex\" or \"risk\" in the description - just describe what it does.\n"
    "\n"
    "For simple commands (git, npm, standard CLI tools), keep it brief (5-10 words):\n"
    "- ls -> \"List files in current directory\"\n"
    "- git status -> \"Show working tree status\"\n"
    "- npm install -> \"Install package dependencies\"\n"
    "\n"
    "For commands that are harder to parse at a glance (piped commands, obscure flags, etc.), add "
    "enough context to clarify what it does:\n"
    "- find . -name \"*.tmp\" -exec rm {} \\; -> \"Find and delete all .tmp files recursively\"\n"
    "- git reset --hard origin/main -> \"Discard all local changes and match remote main\"\n"
    "\n"
    "Write the description in the user's language.";

constexpr const char* kPowerShellDescription =
    "Executes a PowerShell command with optional timeout. The command runs in PowerShell 7 (`pwsh`), "
    "or in Windows PowerShell (`powershell`) where `pwsh` is not installed.\n"
    "\n"
    "- Each command starts in the project directory. State (variables, functions, the current "
    "location) does not persist between commands.\n"
    "- Use it for terminal work: git, npm, docker, and cmdlets. Do not use it for file operations "
    "(reading, writing, editing, searching files): use the dedicated tools instead.\n"
    "- Write syntax that also works in Windows PowerShell 5.1: no `&&`, `||`, `?:`, `??` or `?.`. "
    "Chain dependent commands with `A; if ($?) { B }`.\n"
    "\n"
    "PowerShell syntax notes:\n"
    "- Variables start with `$`; escape with the backtick; strings in single quotes are literal, "
    "double quotes expand variables.\n"
    "- Compare with `-eq`, `-ne`, `-lt`, `-gt`, `-like`, `-match`; not with `==` or `<`.\n"
    "- Environment variables are `$env:NAME`; the null device is `$null`.\n"
    "- For multi-line arguments (commit messages, file content) use single-quoted here-strings: "
    "@' on its own line, the text, then '@ on its own line.\n"
    "\n"
    "The command runs with -NonInteractive: anything that prompts hangs or fails. Never use "
    "`Read-Host`, `Get-Credential`, `pause`, or interactive git (`git rebase -i`, `git add -i`). Add "
    "`-Confirm:$false` to destructive cmdlets such as `Remove-Item`.\n"
    "\n"
    "Errors stop the command (`$ErrorActionPreference = 'Stop'`); the exit status is the last "
    "native program's exit code, else 0 when the last statement succeeded, else 1. A non-zero exit "
    "status is reported as an error with the output.\n"
    "\n"
    "Do not prefix commands with `cd` to the project directory: they already run there.";

constexpr const char* kPowerShellCommandDescription =
    "The PowerShell command to execute.\n"
    "\n"
    "Avoid anything that opens windows or outlives the call:\n"
    "- Prefer built-in cmdlets for file, path, text and HTTP work (Get-ChildItem, Test-Path, "
    "Join-Path, Select-String, ConvertFrom-Json, Invoke-RestMethod).\n"
    "- Do not use this tool to launch executables, script runners, .bat/.cmd/.sh files, local "
    "servers, GUI programs or detached daemons: use the Bash tool for those.\n"
    "- Do not run Python from here: use the Bash tool.";

json timeout_property() { return json{{"type", "number"}, {"description", kTimeoutDescription}}; }

json unconfined_property() {
    return json{{"type", "boolean"}, {"description", kUnconfinedDescription}};
}

json bash_schema() {
    return json{{"type", "object"},
                {"properties",
                 {{"command", {{"type", "string"}, {"description", "The command to execute"}}},
                  {"timeout", timeout_property()},
                  {"description", {{"type", "string"}, {"description", kBashCommandDescription}}},
                  {"unconfined", unconfined_property()}}},
                {"required", json::array({"command"})}};
}

json powershell_schema() {
    return json{{"type", "object"},
                {"properties",
                 {{"command", {{"type", "string"}, {"description", kPowerShellCommandDescription}}},
                  {"timeout", timeout_property()},
                  {"description",
                   {{"type", "string"}, {"description", "Clear, concise description of what this command does"}}},
                  {"unconfined", unconfined_property()}}},
                {"required", json::array({"command"})}};
}

const std::string& require_command(const json& params) {
    if (!params.is_object()) throw std::runtime_error("Missing required parameter: command");
    const auto it = params.find("command");
    if (it == params.end() || !it->is_string()) throw std::runtime_error("Missing required parameter: command");
    return it->get_ref<const std::string&>();
}

int32_t read_shell_timeout(const json& params) {
    return std::clamp(read_int_param(params, "timeout", 0), 0, kMaxShellTimeoutMs);
}

// The texts one shell reports its outcomes with.
struct ShellTexts {
    std::string failed;
    std::string timed_out_prefix;  // + ms + " ms"
    std::string cancelled;
    std::string exited_prefix;  // + code + ": " + output
    // Between `failed` and the reason, where one is known.
    std::string reason_separator;

    std::string failed_because(const std::string& reason) const { return failed + reason_separator + reason; }
};

// Where a long Bash command ends: a NUL, which no command can hold (bash
// keeps no NUL in a variable), then this word, so that a short read shows.
constexpr char kCommandEndWord[] = "end";

// Whether `script` fits in one argument of a program the kernel starts.
bool fits_in_one_argument(const std::string& script) {
    return script.size() < MaxArgumentBytes();
}

// Why a command too long for one argument found no other way to its shell.
std::string too_long_reason(const std::string& command, const std::string& wrapped, const std::string& failure) {
    return "the command is " + std::to_string(command.size()) + " bytes (" + std::to_string(wrapped.size()) +
           " with its wrapper), more than the " + std::to_string(MaxArgumentBytes()) +
           " a single argument may hold, and " + failure;
}

// Appends `note` on a line of its own.
void append_note(std::string& text, const std::string& note) {
    if (note.empty()) return;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += note;
}

// Where the scope refused a `kill` or `pkill` of processes that earlier
// calls left running, the bare "Operation not permitted" says nothing of
// why: the note does. Only pids the session knows as such are named.
std::string refused_signals_note(const ProcessRunResult& run, const ConfinedCommand* confined,
                                 const SessionConfinement& session) {
    if (confined == nullptr || !confined->signals_scoped || run.exit_code < 0) return {};
    const std::vector<int> refused = ReportedRefusedSignals(run.standard_error);
    if (refused.empty()) return {};
    return RefusedSignalsNote(session.StartedByEarlierCalls(refused));
}

// The command ran, but how it ended is not known: a model that took the
// bare failure would run it again beside what it left.
std::string keeper_lost_reason(const ProcessRunResult& run) {
    constexpr size_t kNamed = 10;
    const std::vector<int>& pids = run.lost_processes;
    std::string text =
        run.keeper_lost_before_start
            ? "the command was handed to its keeper, which was lost before it told whether the command started (a "
              "process killed or stopped it), so the command may have run, and it was not run again"
            : "the command ran, but its keeper was lost before it told how the command ended (a process killed or "
              "stopped it)";
    if (!pids.empty()) {
        text += "; these processes of the command may still run: pids ";
        for (size_t i = 0; i < pids.size() && i < kNamed; ++i) text += (i > 0 ? ", " : "") + std::to_string(pids[i]);
        if (pids.size() > kNamed) text += " and " + std::to_string(pids.size() - kNamed) + " more";
    } else {
        text += ", so what the command started may still be running";
    }
    return text + "; check what runs before running it again";
}

std::string keeper_loss_note(const KeeperLoss& loss) {
    if (loss.scope) {
        return "The session's scoped process " + loss.what +
               ", so later commands run in a new scope and cannot signal what earlier commands left running; the "
               "session's keeper still holds those processes and ends them with the session.";
    }
    constexpr size_t kNamed = 10;
    const std::vector<int>& pids = loss.pids;
    std::string text = "The session's keeper " + loss.what +
                       ", so it no longer holds what the "
                       "session's commands left running";
    if (pids.empty()) return text + ".";
    text += "; these processes of the session may still run: pids ";
    for (size_t i = 0; i < pids.size() && i < kNamed; ++i) text += (i > 0 ? ", " : "") + std::to_string(pids[i]);
    if (pids.size() > kNamed) text += " and " + std::to_string(pids.size() - kNamed) + " more";
    return text + " (the engine ends them with the session).";
}

// `note`, when not empty, ends the result (a success's or a failure's) on a
// line of its own.
std::string finish_shell_run(ProcessRunResult run, bool timed_out, int32_t timeout_ms, const ShellTexts& texts,
                             const std::string& note) {
    if (run.exit_code == -1) {
        std::string text = run.keeper_lost               ? texts.failed_because(keeper_lost_reason(run))
                           : !run.too_long_error.empty() ? texts.failed_because(run.too_long_error)
                           : run.failure.empty()         ? texts.failed
                                                         : texts.failed_because(run.failure);
        append_note(text, note);
        throw std::runtime_error(text);
    }
    if (run.exit_code == -3) {
        std::string text = timed_out ? texts.timed_out_prefix + std::to_string(timeout_ms) + " ms" : texts.cancelled;
        // A keeper that did not answer the stop (traced, say) was killed:
        // what ran below it is named.
        if (run.keeper_lost) append_note(text, keeper_lost_reason(run));
        append_note(text, note);
        throw std::runtime_error(text);
    }
    decode_shell_output(run.output);
    if (run.exit_code != 0) {
        // The turn does not shorten error results, so the output is shortened
        // here the way a successful result would be.
        std::string text =
            texts.exited_prefix + std::to_string(run.exit_code) + ": " + truncate_tool_output(run.output);
        append_note(text, note);
        throw std::runtime_error(text);
    }
    append_note(run.output, note);
    return std::move(run.output);
}

// Runs a shell's argv for one call, once: confined when the gate says so.
// What the confinement refused, whatever the exit status, is told to the
// model in a note; running any part again unconfined is the model's call
// (the `unconfined` parameter), which the gate puts to the host.
// `passed_fd` (-1: none) reaches the shell at kPassedFdNumber.
std::string run_shell_command(const ToolContext& context, const std::vector<std::string>& argv, int32_t timeout_ms,
                              const ShellTexts& texts, int passed_fd = -1) {
    bool timed_out = false;
    const ConfinedCommand* confined = context.confined_command.get();
    ProcessRunResult run = run_process_with_timeout(
        argv, context.is_cancelled, timeout_ms, timed_out, context.workspace_dir, kMaxRetainedOutputPerStream, confined,
        passed_fd, context.confinement ? context.confinement->Keeper() : nullptr);
    std::string note;
    if (confined != nullptr && run.exit_code >= 0) {
        decode_shell_output(run.standard_error);
        note = RefusedWritesNote(FindRefusedWrites(run.standard_error, *confined, context.workspace_dir));
    }
    // What the session's calls left is no longer held as it was: a model
    // that took the call for a clean one would count on it. Each loss is
    // told here once, and logged once.
    for (const KeeperLoss& loss : run.losses) {
        append_note(note, keeper_loss_note(loss));
        if (context.confinement) context.confinement->NoteLoss(loss);
    }
    if (context.confinement) {
        append_note(note, refused_signals_note(run, confined, *context.confinement));
        context.confinement->RememberLeftovers(std::move(run.leftovers));
    } else if (run.leftovers) {
        // No session to end them with: they run on, as a host that runs the
        // tool by itself expects of a job it started.
        run.leftovers->Release();
    }
    return finish_shell_run(std::move(run), timed_out, timeout_ms, texts, note);
}

bool is_executable_file(const std::string& path) { return HasExecutePermission(path); }

// A PowerShell script in a file of its own, in an owner-only folder made
// for it and removed with it: how a script too long for -Command reaches
// PowerShell. Empty path, with `error` set, when it could not be made.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& script) {
        folder_ = CreatePrivateTempDirectory("orvex-ps-");
        if (folder_.empty()) {
            error_ = std::strerror(errno);
            return;
        }
        const std::string path = folder_ + "/command.ps1";
        UniqueFd file = CreatePrivateFile(path, true);
        // The byte-order mark makes Windows PowerShell read the file as
        // UTF-8 too, as pwsh does without it.
        static constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";
        if (!file.valid() || !WriteFully(file.get(), kUtf8Mark, 3) ||
            !WriteFully(file.get(), script.data(), script.size()) || !file.close()) {
            error_ = std::strerror(errno);
            return;
        }
        path_ = path;
    }
    ~ScriptFile() {
        if (!folder_.empty()) RemoveTree(folder_);
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::string folder_;
    std::string path_;
    std::string error_;
};

}  // namespace

std::string quote_for_bash(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

namespace {

// The script around the line that runs the command.
std::string bash_script_around(const std::string& run_line, size_t reserve) {
    std::string script;
    script.reserve(reserve + 256);
    script += "shopt -u promptvars nullglob extglob nocaseglob dotglob\n";
    script += "if [ -z \"${PYTHONUTF8+x}\" ]; then export PYTHONUTF8=1; fi\n";
    script += "if [ -z \"${PYTHONIOENCODING+x}\" ]; then export PYTHONIOENCODING=UTF-8; fi\n";
    script += run_line;
    script += "__orvex_exec_exit=$?\n";
    script += "exit $__orvex_exec_exit\n";
    return script;
}

}  // namespace

std::string build_bash_script(const std::string& command) {
    return bash_script_around("eval " + quote_for_bash(command) + "\n", command.size());
}

std::string build_bash_bootstrap() {
    const std::string fd = std::to_string(kPassedFdNumber);
    std::string read_and_run = "mapfile -t -d '' -u " + fd + " __orvex_command\n";
    read_and_run += "exec " + fd + "<&-\n";
    // Two elements, the second the end word: the whole command was read,
    // and it held no NUL (where read -d '' would have stopped, running a
    // part of it).
    read_and_run += "if [ \"${#__orvex_command[@]}\" != 2 ] || [ \"${__orvex_command[1]}\" != ";
    read_and_run += kCommandEndWord;
    read_and_run += " ]; then\n";
    read_and_run += "    echo 'bash: the command could not be read whole' >&2\n";
    read_and_run += "    exit 126\n";
    read_and_run += "fi\n";
    read_and_run += "eval \"${__orvex_command[0]}\"\n";
    return bash_script_around(read_and_run, read_and_run.size());
}

std::string build_powershell_script(const std::string& command) {
    std::string script;
    script.reserve(command.size() + 640);
    script += "$ErrorActionPreference = 'Stop'\n";
    script += "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n";
    script += "if (-not $env:PYTHONUTF8) { $env:PYTHONUTF8 = '1' }\n";
    script += "if (-not $env:PYTHONIOENCODING) { $env:PYTHONIOENCODING = 'UTF-8' }\n";
    script += "$__orvex_ps_ok = $true\n";
    script += "$__orvex_ps_native_code = $null\n";
    script += "try {\n";
    script += command + "\n";
    script += "    $__orvex_ps_ok = $?\n";
    script += "    $__orvex_ps_native_code = $LASTEXITCODE\n";
    script += "} catch {\n";
    script += "    $__orvex_ps_ok = $false\n";
    script += "    $__orvex_ps_native_code = $LASTEXITCODE\n";
    script += "    Write-Output $_\n";
    script += "}\n";
    script +=
        "$__orvex_ps_exit = if ($null -ne $__orvex_ps_native_code) { [int]$__orvex_ps_native_code } "
        "elseif ($__orvex_ps_ok) { 0 } else { 1 }\n";
    script += "exit $__orvex_ps_exit\n";
    return script;
}

void decode_shell_output(std::string& output) {
    if (output.empty()) return;
    if (output.size() > 2 && output.compare(0, 3, "\xEF\xBB\xBF") == 0) output.erase(0, 3);
    output = Utf8OrWindows1252(std::move(output));
}

std::string find_bash_executable() {
    static const std::string location = [] {
        for (const char* candidate : {"/bin/bash", "/usr/bin/bash"}) {
            if (is_executable_file(candidate)) return std::string(candidate);
        }
        return std::string();
    }();
    return location;
}

std::string run_bash_tool(const ToolContext& context, const nlohmann::json& params,
                          const std::string& bash_location) {
    const std::string& command = require_command(params);
    const int32_t timeout_ms = read_shell_timeout(params);
    const ShellTexts texts{"Failed to execute: " + command, "Command timed out after ", "Command cancelled: " + command,
                           "Command exited ", "\n"};
    std::string script = build_bash_script(command);
    if (fits_in_one_argument(script)) {
        return run_shell_command(context, {bash_location, "-c", std::move(script)}, timeout_ms, texts);
    }
    // Too long for one argument: bash reads the command from a descriptor.
    const UniqueFd command_file = SealedDataFile(command + '\0' + kCommandEndWord);
    if (!command_file.valid()) {
        throw std::runtime_error(texts.failed_because(too_long_reason(
            command, script, std::string("no file to hand it over could be made: ") + std::strerror(errno))));
    }
    return run_shell_command(context, {bash_location, "-c", build_bash_bootstrap()}, timeout_ms, texts,
                             command_file.get());
}

std::string run_powershell_tool(const ToolContext& context, const nlohmann::json& params) {
    const std::string& command = require_command(params);
    const int32_t timeout_ms = read_shell_timeout(params);
    const ShellTexts texts{"Failed to execute powershell command", "Powershell command timed out after ",
                           "Powershell command cancelled", "Powershell command exited ", ": "};
    std::string program = FindProgram("pwsh");
    if (program.empty()) program = FindProgram("powershell");
    if (program.empty()) throw std::runtime_error(texts.failed);
    std::vector<std::string> argv = {program, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};
    std::string script = build_powershell_script(command);
    if (fits_in_one_argument(script)) {
        argv.insert(argv.end(), {"-Command", std::move(script)});
        return run_shell_command(context, argv, timeout_ms, texts);
    }
    // Too long for one argument: PowerShell runs the same script from a file.
    const ScriptFile file(script);
    if (file.path().empty()) {
        throw std::runtime_error(
            texts.failed_because(too_long_reason(command, script, "no script file could be made: " + file.error())));
    }
    argv.insert(argv.end(), {"-File", file.path()});
    return run_shell_command(context, argv, timeout_ms, texts);
}

void RegisterShellTools(ToolRegistry& registry, const std::string& bash_location) {
    if (!bash_location.empty()) {
        registry.Register(
            "Bash", std::string(kBashDescription) + "\n- " + kConfinementSentence, bash_schema(),
            [bash_location](const ToolContext& context, const json& params) {
                return run_bash_tool(context, params, bash_location);
            },
            false, false);
    }
    registry.Register("PowerShell", std::string(kPowerShellDescription) + "\n\n" + kConfinementSentence,
                      powershell_schema(), run_powershell_tool, false, false);
}

void RegisterShellTools(ToolRegistry& registry) { RegisterShellTools(registry, find_bash_executable()); }

}  // namespace orvex
