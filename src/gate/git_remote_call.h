// Internal to the reading of git commands (git_remote_reading.cpp,
// git_state_writes.cpp): what one git command has read of its global
// options so far.
// (Which of the gate's git files does what: git_subcommands.h.)
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "gate/git_remote_reading.h"

namespace orvex {

struct GitRemoteReader::Call {
    std::optional<std::filesystem::path> dir;  // where git works (after -C); none: not known
    std::optional<std::filesystem::path> git_dir;
    bool git_dir_unknown = false;
    std::vector<GitConfigEntry> command_line;  // -c, --config-env and what they include
    bool command_line_unknown = false;
    bool ends = false;  // git prints something and runs no command
    // Code it runs (from the environment, its settings or options, the
    // programs it finds) that the reading cannot read.
    bool code_unknown = false;
    bool no_replace = false;       // --no-replace-objects
    bool work_tree_moved = false;  // --work-tree
    GitCallContext context;
};

}  // namespace orvex
