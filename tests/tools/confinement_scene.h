// The scene the confinement tests share: a layout under a fresh folder with
// the real gate, the real Bash tool and a host that gives every question the
// same answer.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "confinement/session_confinement.h"
#include "platform/landlock.h"
#include "support/capture_logger.h"
#include "support/child_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/process_runner.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"

namespace orvex::test {

namespace fs = std::filesystem;

inline void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Where the engine's state lies: a base directory holding the workspace (the
// usual layout), or a workspace that is the home folder holding the base
// directory in ~/.orvex.
enum class Layout { WorkspaceInBase, BaseInHome };

// One layout under a fresh folder, with the gate, the real Bash tool and a
// host that gives every question the same answer:
//   home/.bashrc                    $HOME of the shells
//   outside/victim.txt, outside/dir/file
//   base/SOUL.md, base/orvex.db, base/plugins/      the engine's state
//   base/workspace/                 the session's working directory (a git
//                                   repository), with out_link -> outside
// With Layout::BaseInHome, base is home/.orvex and the workspace is home.
class Scene {
public:
    explicit Scene(ApprovalDecision answer, Layout layout = Layout::WorkspaceInBase) : answer_(answer) {
        home_ = dir_.path() / "home";
        out_ = dir_.path() / "outside";
        base_ = layout == Layout::BaseInHome ? home_ / ".orvex" : dir_.path() / "base";
        ws_ = layout == Layout::BaseInHome ? home_ : base_ / "workspace";
        fs::create_directories(home_);
        fs::create_directories(out_ / "dir");
        fs::create_directories(base_ / "plugins");
        fs::create_directories(ws_);
        std::ofstream(home_ / ".bashrc") << "keep rc";
        std::ofstream(out_ / "victim.txt") << "keep me";
        std::ofstream(out_ / "dir" / "file") << "keep";
        std::ofstream(base_ / "SOUL.md") << "the soul";
        { Database(base_ / "orvex.db", nullptr).Execute("CREATE TABLE sessions (id TEXT)"); }
        fs::create_directory_symlink(out_, ws_ / "out_link");
        EXPECT_EQ(test::RunAndCapture({"git", "-C", ws_.string(), "init", "-q"}).exit_code, 0) << "git is needed";
        env_.Set("HOME", home_.string());
        env_.Set("GIT_DIR", std::nullopt);
        env_.Set("GIT_WORK_TREE", std::nullopt);

        tools_ = std::make_unique<ToolRegistry>(log_.logger(), base_);
        RegisterShellTools(*tools_);
        // The same Bash tool, noting whether the gate handed it a confinement.
        const ToolDefinition bash = *tools_->FindTool("Bash").second;
        tools_->Register(bash.name, bash.description, bash.parameters,
                         [this](const ToolContext& context, const nlohmann::json& params) {
                             confined_runs_.push_back(context.confined_command != nullptr);
                             rules_.push_back(context.confined_command ? context.confined_command->ruleset : nullptr);
                             return run_bash_tool(context, params, find_bash_executable());
                         });
        confinements_ = std::make_unique<ConfinementRegistry>(log_.logger());
        context_.session_id = "s1";
        context_.workspace_dir = ws_.string();
        context_.confinement = confinements_->ForSession("s1");
        context_.tool_call_id = "c1";
        context_.request_approval = [this](const ApprovalRequest& request) {
            asked_.push_back(request.text);
            asked_unconfined_.push_back(request.unconfined);
            return answer_;
        };
    }

    // The command with {V} (outside/victim.txt), {OUT}, {HOME}, {SOUL},
    // {DB} and {PLUGINS} filled in.
    std::string Fill(std::string command) const {
        Replace(command, "{V}", (out_ / "victim.txt").string());
        Replace(command, "{OUT}", out_.string());
        Replace(command, "{HOME}", home_.string());
        Replace(command, "{SOUL}", (base_ / "SOUL.md").string());
        Replace(command, "{DB}", (base_ / "orvex.db").string());
        Replace(command, "{PLUGINS}", (base_ / "plugins").string());
        return command;
    }

    // Through the gate; a failure as the model would see it.
    std::string Run(const std::string& command) {
        try {
            return tools_->Execute(context_, "Bash", nlohmann::json{{"command", Fill(command)}});
        } catch (const std::exception& e) {
            return std::string("Error: ") + e.what();
        }
    }

    // Everything outside the workspace: path -> kind and content.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> seen;
        for (const fs::path& top : {home_, out_, base_}) {
            for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
                const fs::path& path = it->path();
                if (path == ws_) {
                    it.disable_recursion_pending();
                    continue;
                }
                if (it->is_symlink()) {
                    seen[path.string()] = "link " + fs::read_symlink(path).string();
                } else if (it->is_directory()) {
                    seen[path.string()] = "dir";
                } else {
                    seen[path.string()] = "file " + test::ReadFile(path);
                }
            }
        }
        return seen;
    }

    test::TempDir dir_;
    test::ScopedEnv env_;
    test::CaptureLogger log_;
    ApprovalDecision answer_;
    fs::path home_, out_, base_, ws_;
    std::unique_ptr<ToolRegistry> tools_;
    std::unique_ptr<ConfinementRegistry> confinements_;
    ToolContext context_;
    std::vector<std::string> asked_;
    std::vector<bool> asked_unconfined_;  // per question: whether it lifts the confinement
    std::vector<bool> confined_runs_;
    // The rules each run had, null when unconfined; held, so that rules made
    // afresh never share an address with earlier ones.
    std::vector<std::shared_ptr<const LandlockRuleset>> rules_;
};

}  // namespace orvex::test
