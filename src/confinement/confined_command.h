// What the gate hands the shell runner for a command it lets run unasked
// under the kernel's confinement.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvex {

class BoundFolder;
class LandlockRuleset;
struct SessionViewPlaces;

// How a command that runs unasked is confined: the kernel's rules on what it
// and everything it starts may change, and the environment entries (TMPDIR,
// TMP, TEMP) that point it at its private temporary folder.
struct ConfinedCommand {
    std::shared_ptr<const LandlockRuleset> ruleset;
    // NAME=value, each in place of the SDK's entry of that name.
    std::vector<std::string> environment;
    // The folders the ruleset lets the command write beneath (its roots and
    // the temporary folder), as given to it: what the command may write,
    // for telling its refused writes from its other failures.
    std::vector<std::string> writable_dirs;
    // Places the ruleset keeps the command out of even where one of those
    // folders holds them (the base directory: a workspace that holds it
    // opens neither it nor the folders on the way down to it); a writable
    // folder inside one (base/workspace) stays writable.
    std::vector<std::string> kept_out_dirs;
    // The domain is scoped (Landlock ABI 6): the command signals only
    // processes of its own call, so a refused signal to another process of
    // the user is the confinement's doing.
    bool signals_scoped = false;
    // The ruleset holds no scope of its own: the command runs in the scoped
    // domain its session's confined calls share (see SessionKeeper), so it
    // may signal what earlier calls of the session left running.
    bool session_scope = false;
    // With session_scope, where the keeper can make them: the places the
    // session's mount view keeps writable (the writable folders) and those
    // it keeps read-only within them (the base directory). The calls then
    // share an IPC namespace of their own and see every other mount
    // read-only, or do not run. Null: neither.
    std::shared_ptr<const SessionViewPlaces> view_places;
    // The session's working directory as the session opened it: the shell
    // starts in that folder, never at its path looked up again. Null: none
    // (the call names no working directory).
    std::shared_ptr<const BoundFolder> start_folder;
    // Set: the command must not run, and this says why (a place the
    // session opened that its path no longer leads to); nothing else is.
    std::string refusal;
};

}  // namespace orvex
