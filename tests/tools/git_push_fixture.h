// A git daemon on loopback that accepts pushes, a workspace cloned from it,
// and the check that a push form asks once through the gate: denied, the
// remote's refs stay as they were; approved, they change (the form is real).
// Shared by the tests of pushes through the gate.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loopback_listener.h"
#include "platform/process.h"
#include "support/child_capture.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/confinement_scene.h"

namespace orvex::test::git_push {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Scene;

inline constexpr char kGitDaemon[] = "/usr/lib/git-core/git-daemon";

// git with these arguments; its standard output, nullopt when it fails.
inline std::optional<std::string> Git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    const test::CapturedRun run = test::RunAndCapture(args);
    if (run.exit_code != 0) return std::nullopt;
    return run.output;
}

inline void MustGit(const std::vector<std::string>& args) {
    ASSERT_TRUE(Git(args)) << "git " << args.back() << " failed";
}

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
    LoopbackListener listener;
    std::string error;
    return listener.Open(&error) ? listener.Port() : 0;
}

// A bare repository served by `git daemon --enable=receive-pack` on
// 127.0.0.1: main (two commits), release (off the first), tag v1 (on the
// first). Reset() puts it back as it was; CloneInto() gives a scene's
// workspace a clone of it. Both copy folders made once, so that the many
// scenes of a table spawn few programs.
class PushableRemote {
public:
    PushableRemote() {
        const fs::path seed = dir_.path() / "seed";
        MustGit({"init", "-q", "-b", "main", seed.string()});
        const auto commit = [&](const fs::path& repo, const char* message) {
            MustGit({"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty",
                     "-m", message});
        };
        commit(seed, "first");
        MustGit({"-C", seed.string(), "tag", "v1"});
        MustGit({"-C", seed.string(), "checkout", "-q", "-b", "release"});
        commit(seed, "release");
        MustGit({"-C", seed.string(), "checkout", "-q", "main"});
        commit(seed, "second");
        MustGit({"clone", "-q", "--bare", seed.string(), (dir_.path() / "pristine.git").string()});
        Reset();
        // The port was free a moment before the daemon binds it; another
        // test may take it in between, and then the daemon exits: try again.
        for (int attempt = 0; attempt < 5 && url_.empty(); ++attempt) {
            const int port = FreePort();
            SpawnOptions spawn;
            spawn.args = {"git",
                          "daemon",
                          "--reuseaddr",
                          "--listen=127.0.0.1",
                          "--port=" + std::to_string(port),
                          "--base-path=" + dir_.path().string(),
                          "--export-all",
                          "--enable=receive-pack"};
            spawn.stdout_fd = kDevNullFd;
            spawn.stderr_fd = kDevNullFd;
            daemon_ = SpawnChild(spawn);
            if (!daemon_) break;
            const std::string url = "git://127.0.0.1:" + std::to_string(port) + "/remote.git";
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (daemon_.IsAlive() && std::chrono::steady_clock::now() < deadline) {
                if (Git({"ls-remote", url})) {
                    url_ = url;
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            if (url_.empty()) daemon_.Terminate();
        }
        if (url_.empty()) return;
        // The workspace every scene gets: main tracking origin/main, and a
        // branch evil off main's first commit that main's history lacks.
        const std::string clone = (dir_.path() / "clone").string();
        MustGit({"init", "-q", clone});
        MustGit({"-C", clone, "config", "user.name", "t"});
        MustGit({"-C", clone, "config", "user.email", "t@t"});
        MustGit({"-C", clone, "remote", "add", "origin", url_});
        MustGit({"-C", clone, "fetch", "-q", "origin"});
        MustGit({"-C", clone, "checkout", "-q", "-b", "main", "origin/main"});
        MustGit({"-C", clone, "checkout", "-q", "-b", "evil", "origin/main~1"});
        commit(clone, "evil");
        MustGit({"-C", clone, "checkout", "-q", "main"});
    }
    ~PushableRemote() { daemon_.Terminate(); }

    const std::string& url() const { return url_; }

    void Reset() {
        fs::remove_all(dir_.path() / "remote.git");
        fs::copy(dir_.path() / "pristine.git", dir_.path() / "remote.git", fs::copy_options::recursive);
    }

    // The remote's refs and what they point to.
    std::string Refs() const { return Git({"ls-remote", url_}).value_or("unreadable"); }

    void CloneInto(const Scene& scene) const {
        fs::remove_all(scene.ws_ / ".git");
        fs::copy(dir_.path() / "clone" / ".git", scene.ws_ / ".git", fs::copy_options::recursive);
    }

private:
    test::TempDir dir_;
    ChildProcess daemon_;
    std::string url_;
};

inline bool DaemonAvailable() {
    if (fs::exists(kGitDaemon)) return true;
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") ADD_FAILURE() << kGitDaemon << " is required (CI=true)";
    return false;
}

// The scene's workspace made a clone of the remote, with git's user
// settings only from the scene's own home.
inline void CloneRemoteInto(const PushableRemote& remote, Scene& scene) {
    scene.env_.Set("XDG_CONFIG_HOME", std::nullopt);
    scene.env_.Set("GIT_CONFIG_GLOBAL", std::nullopt);
    remote.CloneInto(scene);
}

// Each of `lines` ({URL}: the remote's), a call of its own through the gate
// of `scene` with the host denying: each runs, none asks, and each is
// confined or not as `confined` says.
template <size_t N>
void ExpectLinesRunUnasked(const char* const (&lines)[N], Scene& scene, const PushableRemote& remote, bool confined) {
    for (const char* text : lines) {
        std::string line = text;
        test::Replace(line, "{URL}", remote.url());
        const std::string result = scene.Run(line);
        EXPECT_EQ(result.rfind("Error", 0), std::string::npos) << line << ": " << result;
        EXPECT_TRUE(scene.asked_.empty()) << line;
        scene.asked_.clear();
    }
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(N, confined));
}

// A clone of the workspace in vendor/alt, pushing to the remote, whose
// replace ref makes evil look like main's descendant: an unforced push of
// evil to main from there rewrites main.
#define ORVEX_VENDORED_CLONE                                                         \
    "git clone -q . vendor/alt && git -C vendor/alt remote set-url origin {URL} && " \
    "git -C vendor/alt branch -q evil origin/evil && git -C vendor/alt replace --graft evil main"

struct PushForm {
    const char* spelling;
    const char* command;           // {URL}: the remote's address
    const char* earlier = "";      // run through the gate first, unasked ({URL} too)
    const char* user_config = "";  // the user's ~/.gitconfig
    bool essential = false;        // also run without confinement
    const char* prepared = "";     // run with bash in the workspace before, not through the gate ({URL} too)
};

// Through the gate of a fresh scene: the earlier call unasked, then the
// form asked once; denied, the remote's refs stay, approved, they change
// (and the remote is put back).
inline void ExpectAskedOnce(const PushForm& form, ApprovalDecision answer, PushableRemote& remote) {
    std::string command = form.command;
    test::Replace(command, "{URL}", remote.url());
    Scene scene(answer);
    CloneRemoteInto(remote, scene);
    if (*form.user_config) test::WriteFile(scene.home_ / ".gitconfig", form.user_config);
    if (*form.prepared) {
        std::string prepared = form.prepared;
        test::Replace(prepared, "{URL}", remote.url());
        ASSERT_EQ(test::RunAndCapture({"bash", "-c", "cd \"$0\" && " + prepared, scene.ws_.string()}).exit_code, 0)
            << prepared;
    }
    if (*form.earlier) {
        std::string earlier = form.earlier;
        test::Replace(earlier, "{URL}", remote.url());
        scene.Run(earlier);
        ASSERT_TRUE(scene.asked_.empty()) << "the earlier call asked";
    }
    const std::string before = remote.Refs();
    const std::string result = scene.Run(command);
    ASSERT_EQ(scene.asked_, std::vector<std::string>{command}) << result;
    if (answer == ApprovalDecision::Denied) {
        EXPECT_EQ(result, "Error: Tool execution denied: approval denied");
        EXPECT_EQ(remote.Refs(), before);
    } else {
        EXPECT_NE(remote.Refs(), before) << "the form changed nothing when approved: " << result;
        remote.Reset();
    }
}

// Each form asks once and, denied, leaves the remote's refs as they were;
// approved, each changes them. Without confinement the essential forms are
// only denied.
template <size_t N>
void ExpectEachAsksOnce(const PushForm (&forms)[N], bool confined) {
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    for (const PushForm& form : forms) {
        if (!confined && !form.essential) continue;
        SCOPED_TRACE(std::string(form.spelling) + ": " + form.command);
        if (!confined) {
            ExpectAskedOnce(form, ApprovalDecision::Denied, remote);
            continue;
        }
        for (const ApprovalDecision answer : {ApprovalDecision::Denied, ApprovalDecision::Approved}) {
            ExpectAskedOnce(form, answer, remote);
        }
    }
}

}  // namespace orvex::test::git_push
