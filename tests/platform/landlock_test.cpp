// Children confined by a Landlock ruleset (what they and everything they
// start may change, terminals and signals included, and what stays free),
// the rules for a folder that holds one kept out, the private temporary
// folders the engine gives them, and the removal of those folders.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/landlock.h"
#include "platform/process.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/program_required.h"
#include "support/scoped_env.h"
#include "support/scoped_tmpfs.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;

std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Under the test's folder: ws/ (writable, with out_link -> out) and out/
// (victim.txt, sub/). Tests run as root, so only the ruleset can refuse.
class LandlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws_ = dir_.path() / "ws";
        out_ = dir_.path() / "out";
        fs::create_directories(ws_);
        fs::create_directories(out_ / "sub");
        std::ofstream(out_ / "victim.txt") << "keep";
        std::ofstream(ws_ / "mine.txt") << "mine";
        fs::create_directory_symlink(out_, ws_ / "out_link");
    }

    // bash -c `script` under the ruleset (or none); its exit code.
    int Run(const std::string& script, const LandlockRuleset* ruleset) {
        const test::CapturedRun run = test::RunAndCapture({"/bin/bash", "-c", script}, false, ruleset);
        EXPECT_TRUE(run.started) << script;
        return run.exit_code;
    }

    test::TempDir dir_;
    fs::path ws_, out_;
};

TEST_F(LandlockTest, ConfinedChildChangesFilesOnlyBeneathItsFolders) {
    ORVEX_REQUIRE_LANDLOCK();
    std::string error;
    const LandlockRuleset ruleset = LandlockRuleset::ForWrites({ws_.string()}, "", &error);
    ASSERT_TRUE(ruleset.valid()) << error;

    const std::string ws = ws_.string();
    const std::string out = out_.string();
    const std::string victim = (out_ / "victim.txt").string();
    struct Case {
        const char* what;
        std::string script;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"create, rename, link and remove inside",
         "cd " + ws +
             " && echo a > new && mkdir d && mv new d/ && ln d/new hard && ln -s d s && mkfifo f && "
             ": > mine.txt && truncate -s 2 mine.txt && rm -r d hard s f",
         true},
        {"read and execute everywhere", "cat " + victim + " > /dev/null && ls " + out + " > /dev/null", true},
        {"the devices a shell writes to", "echo x > /dev/null && : > /dev/null && echo x > /dev/zero", true},
        {"make a device node inside", "mknod " + ws + "/null c 1 3", false},
        {"a set-uid program gains nothing", "grep -q '^NoNewPrivs:[[:space:]]*1' /proc/self/status", true},
        {"overwrite outside", "echo lost > " + victim, false},
        {"truncate outside", "truncate -s 0 " + victim, false},
        {"remove outside", "rm -f " + victim, false},
        {"create outside", ": > " + out + "/new", false},
        {"make a folder outside", "mkdir " + out + "/d", false},
        {"make a link outside", "ln -s x " + out + "/l", false},
        {"make a FIFO outside", "mkfifo " + out + "/f", false},
        {"move out of the folder", "mv " + victim + " " + ws, false},
        {"move into an outside folder", "mv " + ws + "/mine.txt " + out, false},
        {"write through a link in the folder", "echo lost > " + ws + "/out_link/victim.txt", false},
        {"hard link to an outside file", "ln " + victim + " " + ws + "/hard", false},
        {"a process tree", "bash -c 'sh -c \"echo lost > " + victim + "\"'", false},
        {"a background child", "(sleep 0.01; echo lost > " + victim + ") & wait $!", false},
    };
    const auto before = Listing(out_);
    for (const Case& c : cases) {
        const int code = Run(c.script, &ruleset);
        if (c.allowed) {
            EXPECT_EQ(code, 0) << c.what;
        } else {
            EXPECT_NE(code, 0) << c.what;
        }
    }
    EXPECT_EQ(ReadFile(out_ / "victim.txt"), "keep");
    EXPECT_EQ(Listing(out_), before);
    EXPECT_FALSE(fs::exists(ws_ / "hard"));

    // The same write without the ruleset succeeds: it was the ruleset that refused.
    EXPECT_EQ(Run("echo changed > " + victim, nullptr), 0);
    EXPECT_EQ(ReadFile(out_ / "victim.txt"), "changed\n");
}

TEST_F(LandlockTest, RulesetIsMadeOnlyWhereItCanHold) {
    ORVEX_REQUIRE_LANDLOCK();
    EXPECT_GE(LandlockAbiVersion(), kMinLandlockAbi);
    std::string error;
    EXPECT_FALSE(LandlockRuleset::ForWrites({(ws_ / "missing").string()}, "", &error).valid());
    EXPECT_EQ(error, (ws_ / "missing").string() + ": not a folder");
    EXPECT_FALSE(LandlockRuleset::ForWrites({(ws_ / "mine.txt").string()}, "", &error).valid());

    // A spawn that asks for a ruleset it does not have starts nothing.
    const LandlockRuleset none;
    EXPECT_FALSE(test::RunAndCapture({"/bin/true"}, false, &none).started);

    {
        test::ScopedLandlockUnavailable unavailable;
        EXPECT_EQ(LandlockAbiVersion(), 0);
        EXPECT_FALSE(LandlockRuleset::ForWrites({ws_.string()}, "", &error).valid());
        EXPECT_EQ(error, "Landlock ABI 0 is too old");
    }
    EXPECT_GE(LandlockAbiVersion(), kMinLandlockAbi);
}

// A pseudo-terminal whose both sides the test holds, in raw mode: what a
// child writes to it shows on the master side, what it injects waits in the
// input queue.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        path_ = ::ptsname(master_);
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0) return;
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Terminal() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool ok() const { return slave_ >= 0; }
    const std::string& path() const { return path_; }
    // What was written to the terminal since the last call.
    std::string Written() {
        std::string seen;
        char buffer[256];
        for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(n));
        return seen;
    }
    // Bytes waiting to be read from the terminal, and drops them.
    int TakeInput() {
        int pending = 0;
        ::ioctl(slave_, FIONREAD, &pending);
        ::tcflush(slave_, TCIFLUSH);
        return pending;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A terminal the child did not open before its confinement takes neither
// output nor input from it, and it makes none of its own; ioctl on
// /dev/null still reaches the device. As root the kernel lets TIOCSTI reach
// any terminal, so only the ruleset's ioctl right stands in the way there.
TEST_F(LandlockTest, TerminalsTakeNoWritesNoInputAndNoIoctls) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiDeviceIoctl);
    ORVEX_REQUIRE_PROGRAM("python3");
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    std::string error;
    const LandlockRuleset ruleset = LandlockRuleset::ForWrites({ws_.string()}, "", &error);
    ASSERT_TRUE(ruleset.valid()) << error;
    const std::string tty = terminal.path();
    const std::string inject =
        "python3 -c 'import fcntl, os, sys, termios\n"
        "f = os.open(sys.argv[1], os.O_RDONLY)\n"
        "for c in b\"y\\n\": fcntl.ioctl(f, termios.TIOCSTI, bytes([c]))' " +
        tty;
    const auto ioctl_errno = [](const std::string& device) {
        return "python3 -c 'import errno, fcntl, os, sys, termios\n"
               "try: fcntl.ioctl(os.open(sys.argv[1], os.O_RDONLY), termios.TCGETS, bytes(64))\n"
               "except OSError as e: sys.exit(e.errno)' " +
               device;
    };
    EXPECT_EQ(Run(ioctl_errno("/dev/null"), &ruleset), ENOTTY) << "the device's own answer";
    EXPECT_EQ(Run(ioctl_errno(tty), &ruleset), EACCES) << "refused before the terminal sees it";
    EXPECT_NE(Run(inject, &ruleset), 0);
    EXPECT_NE(Run("printf '\\033[2Jlost' > " + tty, &ruleset), 0);
    EXPECT_NE(Run("printf lost >> " + tty, &ruleset), 0);
    EXPECT_NE(Run("python3 -c 'import os; os.openpty()'", &ruleset), 0) << "a terminal of its own";
    EXPECT_EQ(terminal.Written(), "");
    EXPECT_EQ(terminal.TakeInput(), 0);

    // Unconfined, the same reach the terminal.
    EXPECT_EQ(Run("printf lost > " + tty, nullptr), 0);
    EXPECT_EQ(terminal.Written(), "lost");
    EXPECT_EQ(Run("python3 -c 'import os; os.openpty()'", nullptr), 0);
    if (::geteuid() == 0 && ReadFile("/proc/sys/dev/tty/legacy_tiocsti") != "0\n") {
        EXPECT_EQ(Run(inject, nullptr), 0);
        EXPECT_EQ(terminal.TakeInput(), 2);
    }
}

// Where the kernel scopes the domain, a confined child cannot signal a
// process outside it; a kernel of ABI 5 (as the engine sees it) lets the
// same signal through, and the child still signals its own children.
TEST_F(LandlockTest, SignalsStayInsideTheDomainFromAbi6) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    ORVEX_REQUIRE_PROGRAM("python3");
    SpawnOptions options;
    options.args = {"sleep", "1000"};
    ChildProcess victim = SpawnChild(options);
    ASSERT_TRUE(victim);
    const std::string kill_victim = "kill -KILL " + std::to_string(victim.Pid());
    std::string error;
    const LandlockRuleset scoped = LandlockRuleset::ForWrites({ws_.string()}, "", &error);
    ASSERT_TRUE(scoped.valid()) << error;
    EXPECT_NE(Run(kill_victim, &scoped), 0);
    EXPECT_NE(Run("python3 -c 'import os; os.kill(" + std::to_string(victim.Pid()) + ", 9)' 2>/dev/null", &scoped), 0);
    EXPECT_TRUE(victim.IsAlive());
    EXPECT_EQ(Run("sleep 1000 & kill -KILL $! && wait $!; test $? = 137", &scoped), 0) << "its own child";

    test::ScopedLandlockAbi abi5(5);
    const LandlockRuleset unscoped = LandlockRuleset::ForWrites({ws_.string()}, "", &error);
    ASSERT_TRUE(unscoped.valid()) << error;
    EXPECT_EQ(Run(kill_victim, &unscoped), 0);
    victim.Wait();
    EXPECT_EQ(victim.ExitCode(), 128 + 9);
}

// A writable folder that holds a folder kept out (a workspace that is the
// home folder, holding the engine's base directory): everything beside the
// way down stays writable, the folders on the way take no new entries and
// lose none, and nothing in the kept folder changes, through links neither.
//   top/file.txt, top/other/
//   top/home/notes.txt, top/home/project/a, top/home/out_link -> out,
//   top/home/base_link -> .orvex, top/home/soul_link (a hard link to
//   .orvex/SOUL.md), top/home/.orvex/SOUL.md, .orvex/plugins/,
//   top/home/.orvex/workspace/
TEST_F(LandlockTest, FolderHoldingAKeptFolderIsWritableOnlyBesideTheWayDown) {
    ORVEX_REQUIRE_LANDLOCK();
    const fs::path top = dir_.path() / "top";
    const fs::path home = top / "home";
    const fs::path kept = home / ".orvex";
    fs::create_directories(top / "other");
    fs::create_directories(home / "project");
    fs::create_directories(kept / "plugins");
    fs::create_directories(kept / "workspace");
    std::ofstream(top / "file.txt") << "top";
    std::ofstream(home / "notes.txt") << "notes";
    std::ofstream(home / "project" / "a") << "a";
    std::ofstream(kept / "SOUL.md") << "soul";
    fs::create_directory_symlink(out_, home / "out_link");
    fs::create_directory_symlink(kept, home / "base_link");
    fs::create_hard_link(kept / "SOUL.md", home / "soul_link");
    std::string error;
    const LandlockRuleset ruleset = LandlockRuleset::ForWrites({top.string()}, kept.string(), &error);
    ASSERT_TRUE(ruleset.valid()) << error;

    struct Case {
        const char* what;
        const char* script;
        bool allowed;
    };
    const Case cases[] = {
        {"write and truncate files beside",
         "echo x >> file.txt && echo x > home/notes.txt && truncate -s 1 home/notes.txt", true},
        {"everything inside folders beside",
         "cd home/project && mkdir -p build/obj && echo x > build/obj/o && mv build b && ln -s b l && rm -r b l a && "
         "echo a > a && cd ../../other && mkfifo f && rm f",
         true},
        {"a new entry in the writable folder", ": > new", false},
        {"a new entry on the way down", "mkdir home/d", false},
        {"a link on the way down", "ln -s .orvex home/s", false},
        {"remove an entry on the way down", "rm home/notes.txt", false},
        {"rename an entry on the way down", "mv home/project home/p2", false},
        {"move the kept folder away", "mv home/.orvex other/", false},
        {"move the folder on the way", "mv home other/", false},
        {"write in the kept folder", "echo lost > home/.orvex/SOUL.md", false},
        {"truncate in the kept folder", "truncate -s 0 home/.orvex/SOUL.md", false},
        {"create in the kept folder", "mkdir home/.orvex/plugins/evil", false},
        {"through a link to the kept folder", "echo lost > home/base_link/SOUL.md", false},
        {"through a link beside", "echo lost > home/out_link/victim.txt", false},
        {"through a hard link beside", "echo lost > home/soul_link", false},
        {"a hard link out of the kept folder", "ln home/.orvex/SOUL.md home/project/h", false},
        {"move out of the kept folder", "mv home/.orvex/SOUL.md home/project/", false},
    };
    const auto kept_before = Listing(kept);
    for (const Case& c : cases) {
        const int code = Run(std::string("cd ") + top.string() + " && " + c.script, &ruleset);
        if (c.allowed) {
            EXPECT_EQ(code, 0) << c.what;
        } else {
            EXPECT_NE(code, 0) << c.what;
        }
    }
    EXPECT_EQ(Listing(kept), kept_before);
    EXPECT_EQ(ReadFile(kept / "SOUL.md"), "soul");
    EXPECT_EQ(ReadFile(out_ / "victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(top / "new"));
    EXPECT_TRUE(fs::exists(home / "notes.txt"));

    // A kept folder that is gone leaves no way down to be made either.
    const LandlockRuleset gone = LandlockRuleset::ForWrites({top.string()}, (home / "gone").string(), &error);
    ASSERT_TRUE(gone.valid()) << error;
    EXPECT_NE(Run("mkdir " + (home / "gone").string(), &gone), 0);
    EXPECT_EQ(Run("echo x > " + (home / "project" / "a").string(), &gone), 0);

    // A folder inside the kept one, or the kept one itself, has its plain rule.
    for (const fs::path& inside : {kept / "workspace", kept}) {
        const LandlockRuleset plain = LandlockRuleset::ForWrites({inside.string()}, kept.string(), &error);
        ASSERT_TRUE(plain.valid()) << error;
        EXPECT_EQ(Run("cd " + inside.string() + " && mkdir d && echo x > d/f && rm -r d", &plain), 0) << inside;
    }
}

// Rules made for a folder that holds the kept one serve later commands
// while the folders stay as they were: another ABI, another folder in the
// place of a writable one, a second link to a file beside, a mount or
// unmount, or an entry added where the way down goes, makes them stale; a
// change inside a folder beside does not. A folder listed right after a
// change gives rules for one command only.
TEST_F(LandlockTest, RulesStayCurrentWhileTheirFoldersStayAsTheyWere) {
    ORVEX_REQUIRE_LANDLOCK();
    const fs::path home = dir_.path() / "home";
    const fs::path kept = home / ".orvex";
    fs::create_directories(kept);
    fs::create_directories(home / "project");
    std::ofstream(home / "notes.txt") << "notes";
    const std::vector<std::string> dirs = {ws_.string(), home.string()};
    std::string error;
    const auto make = [&] {
        LandlockRuleset made = LandlockRuleset::ForWrites(dirs, kept.string(), &error);
        EXPECT_TRUE(made.valid()) << error;
        return made;
    };
    EXPECT_FALSE(make().Current()) << "the home folder has just changed";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    LandlockRuleset rules = make();
    while (!rules.Current() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rules = make();
    }
    ASSERT_TRUE(rules.Current());

    std::ofstream(home / "project" / "new") << "inside a folder beside";
    EXPECT_TRUE(rules.Current());
    if (LandlockAbiVersion() > kMinLandlockAbi) {
        test::ScopedLandlockAbi older(kMinLandlockAbi);
        EXPECT_FALSE(rules.Current());
    }
    EXPECT_TRUE(rules.Current());

    fs::rename(ws_, dir_.path() / "ws.old");
    fs::create_directory(ws_);
    EXPECT_FALSE(rules.Current()) << "another writable folder";
    rules = make();
    EXPECT_TRUE(rules.Current()) << "the home folder is as it was";

    // Neither changes a time stamp of the home folder.
    fs::create_hard_link(home / "notes.txt", kept / "notes.md");
    EXPECT_FALSE(rules.Current()) << "a file beside linked from the kept folder";
    rules = make();
    EXPECT_TRUE(rules.Current());
    {
        test::ScopedBindMount mount(kept, home / "project");
        ORVEX_REQUIRE_BIND_MOUNT(mount);
        EXPECT_FALSE(rules.Current()) << "the kept folder mounted on a folder beside";
        EXPECT_FALSE(rules.Current()) << "a mount seen once stays seen";
        rules = make();
        EXPECT_TRUE(rules.Current());
    }
    EXPECT_FALSE(rules.Current()) << "unmounted";
    rules = make();
    EXPECT_TRUE(rules.Current());

    fs::create_directory(home / "new");
    EXPECT_FALSE(rules.Current()) << "a new entry on the way down";
}

TEST(PrivateTempDirectoryTest, MadeOwnerOnlyUnderTheSystemTemporaryFolder) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.Set("TMPDIR", dir.path().string());
    const std::string made = CreatePrivateTempDirectory("orvex-session-");
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(fs::path(made).parent_path(), dir.path());
    EXPECT_EQ(fs::path(made).filename().string().rfind("orvex-session-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(CreatePrivateTempDirectory("orvex-session-"), made);

    // A relative or missing folder is no place to put it: /tmp then.
    for (const std::string& unusable : {std::string("relative"), (dir.path() / "missing").string()}) {
        env.Set("TMPDIR", unusable);
        const std::string fallback = CreatePrivateTempDirectory("orvex-session-");
        ASSERT_FALSE(fallback.empty());
        EXPECT_EQ(fs::path(fallback).parent_path(), "/tmp");
        EXPECT_TRUE(RemoveTree(fallback));
    }
}

// A command may take away its own rights on a folder it made; the folder
// still goes, and nothing a link inside points at goes with it. Root would
// not need its rights back, so the removal runs as an ordinary user there.
TEST(PrivateTempDirectoryTest, RemoveTreeTakesFoldersACommandLockedButNoLinkTarget) {
    test::TempDir dir;
    const fs::path tree = dir.path() / "own" / "tree";
    const fs::path kept = dir.path() / "kept";
    fs::create_directories(tree / "locked" / "deeper");
    fs::create_directories(kept);
    std::ofstream(tree / "locked" / "deeper" / "file") << "x";
    std::ofstream(kept / "file") << "keep";
    fs::create_directory_symlink(kept, tree / "link");
    const bool as_root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (as_root) {
        ::chmod(dir.path().c_str(), 0755);
        for (const auto& entry : fs::recursive_directory_iterator(tree.parent_path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(::chown(tree.parent_path().c_str(), kNobody, kNobody), 0);
    }
    ::chmod((tree / "locked" / "deeper").c_str(), 0);
    ::chmod((tree / "locked").c_str(), 0);
    bool removed = false;
    if (as_root) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const bool dropped = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
            ::_exit(dropped && RemoveTree(tree) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        removed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
        removed = RemoveTree(tree);
    }
    EXPECT_TRUE(removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(ReadFile(kept / "file"), "keep");
    EXPECT_TRUE(RemoveTree(dir.path() / "never-made"));
}

}  // namespace
}  // namespace orvex
