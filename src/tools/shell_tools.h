// The Bash and PowerShell tools: one command per call in a child shell, with
// an optional time-out, the turn's stop, and output decoded to UTF-8.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"

namespace orvex {

// Registers Bash (only when a bash was found) and then PowerShell.
void RegisterShellTools(ToolRegistry& registry);
// The same with a given bash location; an empty one leaves Bash out.
void RegisterShellTools(ToolRegistry& registry, const std::string& bash_location);

// The process-wide bash location: /bin/bash, else /usr/bin/bash, else empty.
// Looked up once, on first use.
std::string find_bash_executable();

// Handlers. Both run in context.workspace_dir and read "command" and
// "timeout" (milliseconds, at most 600000; 0 or less: none); "unconfined" is
// the gate's to read. A command runs once. One the gate hands over confined
// (context.confined_command) whose standard error reports writes its
// confinement refused ends its result, success or error, with the note of
// RefusedWritesNote (confinement/refused_writes.h).
std::string run_bash_tool(const ToolContext& context, const nlohmann::json& params,
                          const std::string& bash_location);
std::string run_powershell_tool(const ToolContext& context, const nlohmann::json& params);

// The command as one single-quoted bash word.
std::string quote_for_bash(const std::string& text);
// The script given to bash -c: UTF-8 defaults for Python, then eval of the command.
std::string build_bash_script(const std::string& command);
// The script given to bash -c for a command too long for one argument (see
// MaxArgumentBytes): as build_bash_script, but the command, followed by a
// NUL and "end", is read from descriptor kPassedFdNumber, which is closed
// before the command runs; one not read whole runs nothing (exit 126).
std::string build_bash_bootstrap();
// The script given to PowerShell -Command: stop on errors, UTF-8 output, and
// an exit status taken from the last native program or the last statement.
// One too long for one argument runs with -File from command.ps1 (with a
// UTF-8 byte-order mark) in an owner-only folder of its own, removed after.
std::string build_powershell_script(const std::string& command);

// Drops a UTF-8 byte-order mark; output that is not valid UTF-8 is taken as
// Windows-1252 (the ANSI code page shells write in) and converted.
void decode_shell_output(std::string& output);

}  // namespace orvex
