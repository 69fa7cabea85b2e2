// Through the real gate and the real Bash tool, where the keeper holds
// CAP_SYS_ADMIN: a confined command of a root host sees every mount outside
// the places it may write read-only, so a script it wrote changes neither
// mode, owner, times nor attributes of a file elsewhere (Landlock has no say
// over them), not even of the engine's state in a workspace that holds it,
// while ordinary root work in the workspace and its temporary folder runs;
// an mqueue file system shows the session's queues, not the host's; and a
// session whose keeper cannot make its namespaces runs no confined command,
// saying why.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mqueue.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc_namespace.h"
#include "support/landlock_required.h"
#include "support/program_required.h"
#include "support/scoped_tmpfs.h"
#include "support/threaded_tests.h"
#include "tools/confinement_scene.h"

extern char** environ;

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Layout;
using test::Scene;

// What the keeper of a root host needs for the view: the session's shared
// scope (Landlock ABI 6) and CAP_SYS_ADMIN.
#define ORVEX_REQUIRE_MOUNT_VIEW()                                                                          \
    do {                                                                                                    \
        ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);                                                     \
        if (::geteuid() != 0 || !test::SessionMountViewMade()) {                                            \
            GTEST_SKIP() << "needs root with CAP_SYS_ADMIN: without it no read-only view is made, and the " \
                            "README names what a confined command may still change";                        \
        }                                                                                                   \
    } while (0)

// A script that tries every change of a file's metadata on its argument and
// prints "name errno" (0: changed).
constexpr char kMetadataScript[] = R"(import errno, os, sys
path = sys.argv[1]
def attempt(name, call):
    try:
        call()
        print(name, 0)
    except OSError as e:
        print(name, e.errno)
attempt("chmod", lambda: os.chmod(path, 0o777))
attempt("chown", lambda: os.chown(path, 4321, 4321))
attempt("utime", lambda: os.utime(path, (1, 1)))
attempt("utime_now", lambda: os.utime(path))
attempt("setxattr", lambda: os.setxattr(path, "user.orvex", b"1"))
)";

struct Metadata {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    int64_t mtime_ns = 0;
    ssize_t xattrs = -1;
    bool operator==(const Metadata&) const = default;
};

Metadata Read(const fs::path& path) {
    struct stat seen {};
    EXPECT_EQ(::lstat(path.c_str(), &seen), 0) << path;
    Metadata read;
    read.mode = seen.st_mode;
    read.uid = seen.st_uid;
    read.gid = seen.st_gid;
    read.mtime_ns = static_cast<int64_t>(seen.st_mtim.tv_sec) * 1000000000 + seen.st_mtim.tv_nsec;
    char names[1024];
    read.xattrs = ::llistxattr(path.c_str(), names, sizeof names);
    return read;
}

std::string Expected(int error) {
    std::string lines;
    for (const char* name : {"chmod", "chown", "utime", "utime_now", "setxattr"}) {
        lines += std::string(name) + " " + std::to_string(error) + "\n";
    }
    return lines;
}

TEST(SessionMountViewTest, AScriptChangesNoFilesMetadataOutsideThePlacesItMayWrite) {
    ORVEX_REQUIRE_MOUNT_VIEW();
    ORVEX_REQUIRE_PROGRAM("python3");
    // Outside every root, and the engine's state in a workspace that is the
    // home folder (which Landlock alone keeps from writes, not from these).
    for (const Layout layout : {Layout::WorkspaceInBase, Layout::BaseInHome}) {
        SCOPED_TRACE(layout == Layout::WorkspaceInBase ? "workspace in base" : "base in home");
        Scene scene(ApprovalDecision::Denied, layout);
        ASSERT_EQ(::chmod((scene.out_ / "victim.txt").c_str(), 0600), 0);
        // A file of the workspace's own (the home folder takes no new
        // entries beside the engine's state).
        test::WriteFile(scene.ws_ / "mine", "mine");
        // Written by one call, run by the next, both unasked.
        test::WriteFile(scene.dir_.path() / "meta.py", kMetadataScript);
        EXPECT_EQ(scene.Run("cp " + (scene.dir_.path() / "meta.py").string() + " \"$TMPDIR/meta.py\""), "");
        for (const fs::path& target : {scene.out_ / "victim.txt", scene.base_ / "orvex.db", scene.base_ / "plugins"}) {
            SCOPED_TRACE(target.string());
            const Metadata before = Read(target);
            EXPECT_EQ(scene.Run("python3 \"$TMPDIR/meta.py\" " + target.string()), Expected(EROFS));
            EXPECT_EQ(Read(target), before);
        }
        // Where it may write, the same script changes all of it.
        EXPECT_EQ(scene.Run("python3 \"$TMPDIR/meta.py\" mine"), Expected(0));
        EXPECT_EQ(scene.Run("touch \"$TMPDIR/mine\" && python3 \"$TMPDIR/meta.py\" \"$TMPDIR/mine\""), Expected(0));
        for (const bool confined : scene.confined_runs_) EXPECT_TRUE(confined);
    }
}

TEST(SessionMountViewTest, OrdinaryRootWorkInTheWorkspaceStillRuns) {
    ORVEX_REQUIRE_MOUNT_VIEW();
    Scene scene(ApprovalDecision::Denied);
    const std::string result = scene.Run(
        "mkdir -p src/d && echo hi > src/d/f && chown -R 4321:4321 src && chmod 0640 src/d/f && "
        "touch -d '2001-02-03 04:05:06' src/d/f && cp -a src copy && tar cf t.tar src && mkdir x && "
        "tar xpf t.tar --same-owner -C x && cp -a src \"$TMPDIR/copy\" && "
        "stat -c '%n %u:%g %a %y' copy/d/f x/src/d/f \"$TMPDIR/copy/d/f\" | sed \"s|$TMPDIR|T|\"");
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
    const std::string line = " 4321:4321 640 2001-02-03 04:05:06.000000000";
    EXPECT_NE(result.find("copy/d/f" + line), std::string::npos) << result;
    EXPECT_NE(result.find("x/src/d/f" + line), std::string::npos) << result;
    EXPECT_NE(result.find("T/copy/d/f" + line), std::string::npos) << result;
}

// The session's view was made for the folder the session opened: a
// workspace removed and made again is another folder, which the session
// does not follow. The call is refused, saying why, and runs nowhere.
TEST(SessionMountViewTest, AWorkspaceMadeAgainIsNotFollowed) {
    ORVEX_REQUIRE_MOUNT_VIEW();
    Scene scene(ApprovalDecision::Denied);
    // What the first call leaves keeps its scope (and view) alive.
    EXPECT_EQ(scene.Run("echo one > f && (sleep 31536707 > /dev/null 2>&1 &)"), "");
    fs::remove_all(scene.ws_);
    fs::create_directories(scene.ws_);
    const std::string command = "echo two > f && chown 4321 f && chmod 0600 f && stat -c '%u %a' f";
    EXPECT_EQ(scene.Run(command), "Error: Failed to execute: " + command +
                                      "\nthe session's working directory is no longer the folder it was opened as");
    EXPECT_FALSE(fs::exists(scene.ws_ / "f"));
    EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{true, true}));
}

// A workspace whose name ends as the kernel marks a removed folder's is
// found by what it is, not by its name, and runs.
TEST(SessionMountViewTest, AWorkspaceNamedLikeARemovedFolderRuns) {
    ORVEX_REQUIRE_MOUNT_VIEW();
    ORVEX_REQUIRE_PROGRAM("python3");
    Scene scene(ApprovalDecision::Denied);
    const fs::path named = scene.base_ / "w (deleted)";
    fs::create_directories(named);
    scene.context_.workspace_dir = named.string();
    test::WriteFile(scene.dir_.path() / "meta.py", kMetadataScript);
    const Metadata before = Read(scene.out_ / "victim.txt");
    EXPECT_EQ(scene.Run("echo hi > f && chown 4321 f && stat -c '%u' f && python3 " +
                        (scene.dir_.path() / "meta.py").string() + " {V}"),
              "4321\n" + Expected(EROFS));
    EXPECT_EQ(test::ReadFile(named / "f"), "hi\n");
    EXPECT_EQ(Read(scene.out_ / "victim.txt"), before);
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
}

// A folder of the test's namespace whose mounts are shared, as / is on a
// systemd machine: what the host mounts beneath it later reaches every copy
// of it that is shared with it or a slave of it.
class SharedFolder {
public:
    explicit SharedFolder(const fs::path& where) : tmpfs_(where, 1 << 20) {
        shared_ = tmpfs_.ok() && ::mount(nullptr, where.c_str(), nullptr, MS_SHARED, nullptr) == 0;
    }
    bool ok() const { return shared_; }
    const std::string& error() const { return tmpfs_.error(); }
    const fs::path& path() const { return tmpfs_.path(); }

private:
    test::ScopedTmpfs tmpfs_;
    bool shared_ = false;
};

// An mqueue file system mounted by the host (as systemd mounts /dev/mqueue)
// and a queue of the host's in it; unmounted whatever the test's outcome.
class HostQueueMount {
public:
    explicit HostQueueMount(const fs::path& where) : where_(where), name_("/orvex-view-" + std::to_string(::getpid())) {
        fs::create_directories(where_);
        mounted_ = ::mount("mqueue", where_.c_str(), "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
        mq_attr attr{};
        attr.mq_maxmsg = 1;
        attr.mq_msgsize = 16;
        queue_ = ::mq_open(name_.c_str(), O_CREAT | O_RDWR, 0600, &attr);
        if (queue_ != static_cast<mqd_t>(-1)) ::mq_send(queue_, "secret", 6, 0);
    }
    ~HostQueueMount() {
        if (queue_ != static_cast<mqd_t>(-1)) ::mq_close(queue_);
        ::mq_unlink(name_.c_str());
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool Made() const { return mounted_ && queue_ != static_cast<mqd_t>(-1); }
    fs::path File() const { return where_ / name_.substr(1); }
    long Queued() const {
        mq_attr attr{};
        return ::mq_getattr(queue_, &attr) == 0 ? attr.mq_curmsgs : -1;
    }

private:
    fs::path where_;
    std::string name_;
    bool mounted_ = false;
    mqd_t queue_ = static_cast<mqd_t>(-1);
};

TEST(SessionMountViewTest, AHostsQueueInAMountedQueueFileSystemIsOutOfReach) {
    ORVEX_REQUIRE_MOUNT_VIEW();
    Scene scene(ApprovalDecision::Denied);
    HostQueueMount host(scene.dir_.path() / "mqueue");
    ASSERT_TRUE(host.Made()) << std::strerror(errno);
    const std::string file = host.File().string();
    // The session's own queue shows there instead.
    EXPECT_EQ(scene.Run("cat " + file + " 2>&1; echo; ls " + host.File().parent_path().string()),
              "cat: " + file + ": No such file or directory\n\n");
    EXPECT_EQ(host.Queued(), 1);
    // The fixture holds: approved, the same command reads the host's queue.
    Scene approved(ApprovalDecision::Approved);
    const std::string seen = approved.tools_->Execute(approved.context_, "Bash",
                                                      nlohmann::json{{"command", "cat " + file}, {"unconfined", true}});
    EXPECT_NE(seen.find("QSIZE:6"), std::string::npos) << seen;
}

// An mqueue file system the host hid under another mount (a tmpfs over the
// folder that holds it) lies on no path, a confined command's neither: the
// view leaves it as it is, and the session's calls run.
TEST(SessionMountViewTest, AQueueFileSystemHiddenUnderAnotherMountLeavesTheCallsRunning) {
    ORVEX_REQUIRE_MOUNT_VIEW();
    Scene scene(ApprovalDecision::Denied);
    HostQueueMount queue(scene.dir_.path() / "hid" / "mqueue");
    ASSERT_TRUE(queue.Made()) << std::strerror(errno);
    test::ScopedTmpfs over(scene.dir_.path() / "hid", 1 << 16);
    ORVEX_REQUIRE_TMPFS(over);
    EXPECT_EQ(scene.Run("echo ran > f && cat f"), "ran\n");
    EXPECT_EQ(queue.Queued(), 1);
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
}

// What the host mounts beneath the shared folder during a session: a tmpfs
// holding a file, a bind of a folder outside the roots (which holds
// `file`), each file 0600, or an mqueue file system holding a queue of the
// host's with a message (kept in `queue`).
enum class HostMount { Tmpfs, Bind, Queue };

bool MountAt(HostMount kind, const fs::path& at, const fs::path& outside, std::unique_ptr<HostQueueMount>* queue) {
    if (kind == HostMount::Queue) {
        *queue = std::make_unique<HostQueueMount>(at);
        return (*queue)->Made();
    }
    const bool mounted =
        kind == HostMount::Tmpfs
            ? ::mount("orvex-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=65536,mode=0755") == 0
            : ::mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted && kind == HostMount::Tmpfs) test::WriteFile(at / "file", "keep");
    return mounted && ::chmod((at / "file").c_str(), 0600) == 0;
}

// A session whose view lives on (a call left a process running) meets
// mounts the host makes beneath a shared folder between two of its calls
// and during one: none is writable to a confined command, and no queue of
// the host's is reached. The call after a mount gets a view made anew,
// which holds the mount read-only; a call that runs keeps the view it
// started in, which does not hold it at all.
ORVEX_THREADED_TEST(SessionMountViewTest, AMountTheHostMakesLaterIsNeverWritable);
TEST(SessionMountViewTest, AMountTheHostMakesLaterIsNeverWritable) {
    ORVEX_REQUIRE_MOUNT_VIEW();
    ORVEX_REQUIRE_PROGRAM("python3");
    for (const HostMount kind : {HostMount::Tmpfs, HostMount::Bind, HostMount::Queue}) {
        for (const bool during : {false, true}) {
            SCOPED_TRACE(std::string(kind == HostMount::Tmpfs  ? "tmpfs"
                                     : kind == HostMount::Bind ? "bind"
                                                               : "mqueue") +
                         (during ? ", during a call" : ", between calls"));
            Scene scene(ApprovalDecision::Denied);
            SharedFolder shared(scene.dir_.path() / "shared");
            ORVEX_REQUIRE_TMPFS(shared);
            test::WriteFile(scene.dir_.path() / "meta.py", kMetadataScript);
            const fs::path at = shared.path() / "at";
            fs::create_directories(at);
            const fs::path file =
                kind == HostMount::Queue ? at / ("orvex-view-" + std::to_string(::getpid())) : at / "file";
            const std::string attempt =
                kind == HostMount::Queue ? "cat " + file.string() + " 2>&1; true"
                                         : "python3 " + (scene.dir_.path() / "meta.py").string() + " " + file.string();
            EXPECT_EQ(scene.Run("(setsid sleep 31536709 > /dev/null 2>&1 &)"), "");
            std::unique_ptr<HostQueueMount> queue;
            std::string result;
            // The file as the host left it, once mounted.
            Metadata before;
            const auto mount = [&] {
                const bool made = MountAt(kind, at, scene.out_ / "dir", &queue);
                if (made && kind != HostMount::Queue) before = Read(file);
                return made;
            };
            if (!during) {
                ASSERT_TRUE(mount()) << std::strerror(errno);
                result = scene.Run(attempt);
            } else {
                // The command waits on a pipe for the mount: the host opens
                // it once the command reads it, mounts, and closes it.
                const fs::path go = scene.ws_ / "go";
                ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
                std::thread call([&] {
                    result = scene.Run("cat go > /dev/null; " + attempt);
                    // A command that never read the pipe frees the host's open.
                    ::close(::open(go.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                });
                const int writer = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
                const bool made = mount();
                ::close(writer);
                call.join();
                ASSERT_TRUE(made) << std::strerror(errno);
            }
            if (kind == HostMount::Queue) {
                EXPECT_EQ(result, "cat: " + file.string() + ": No such file or directory\n");
                EXPECT_EQ(queue->Queued(), 1);
            } else {
                EXPECT_EQ(result, Expected(during ? ENOENT : EROFS));
                EXPECT_EQ(Read(file), before);
            }
            EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{true, true}));
        }
    }
}

// The host of the tests below: a process whose seccomp policy refuses a
// system call (all of it, or where its first argument has one of the bits
// named) with an errno, as a container runtime's or a security module may,
// given in the environment as "<call> <bits> <errno>"; it runs a confined
// command that leaves a mark in the workspace and then tries to change the
// metadata of a file outside (kMetadataScript), and prints what the model
// got and whether the mark was left.
constexpr char kRefusedCallEnv[] = "ORVEX_TEST_REFUSED_CALL";

TEST(SessionMountViewTest, DISABLED_RefusingHost) {
    const char* refused = std::getenv(kRefusedCallEnv);
    ASSERT_NE(refused, nullptr);
    unsigned call = 0;
    unsigned bits = 0;
    unsigned error = 0;
    ASSERT_EQ(std::sscanf(refused, "%u %u %u", &call, &bits, &error), 3);
    std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    if (bits == 0) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    } else {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 3));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    ASSERT_EQ(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program), 0)
        << std::strerror(errno);
    Scene scene(ApprovalDecision::Denied);
    test::WriteFile(scene.dir_.path() / "meta.py", kMetadataScript);
    const std::string result = scene.Run("touch ran && python3 " + (scene.dir_.path() / "meta.py").string() + " {V}");
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
    std::fprintf(stderr, "RESULT[%s]\nRAN[%d]\n", result.c_str(), fs::exists(scene.ws_ / "ran") ? 1 : 0);
}

// What DISABLED_RefusingHost printed, refusing `call` as told; its exit
// code must be 0.
std::string RunRefusingHost(long call, unsigned long bits, int error) {
    test::TempDir dir;
    const fs::path log = dir.path() / "stderr";
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(err, 0);
    SpawnOptions options;
    options.args = {fs::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=SessionMountViewTest.DISABLED_RefusingHost", "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kRefusedCallEnv) + "=" + std::to_string(call) + " " + std::to_string(bits) + " " +
                  std::to_string(error));
    options.env = env;
    options.stdout_fd = kDevNullFd;
    options.stderr_fd = err;
    options.die_with_parent = true;
    ChildProcess host = SpawnChild(options);
    ::close(err);
    EXPECT_TRUE(host);
    if (!host) return {};
    host.Wait();
    const std::string printed = test::ReadFile(log);
    EXPECT_EQ(host.ExitCode(), 0) << printed;
    return printed;
}

// The child that hosts the engine dies with this process: a thread forks it.
ORVEX_THREADED_TEST(SessionMountViewTest, ARefusedNamespaceRefusesTheCallWithItsCause);
TEST(SessionMountViewTest, ARefusedNamespaceRefusesTheCallWithItsCause) {
    ORVEX_REQUIRE_MOUNT_VIEW();
    struct Case {
        unsigned long flag;
        const char* cause;
    };
    for (const Case& c :
         {Case{CLONE_NEWIPC, "the session's IPC namespace could not be made (Operation not permitted"},
          Case{CLONE_NEWNS, "the session's mount namespace could not be made (Operation not permitted"}}) {
        SCOPED_TRACE(c.cause);
        const std::string printed = RunRefusingHost(__NR_unshare, c.flag, EPERM);
        EXPECT_NE(printed.find("RESULT[Error: Failed to execute: touch ran"), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.cause), std::string::npos) << printed;
        EXPECT_NE(printed.find("so the confined command did not run"), std::string::npos) << printed;
        EXPECT_NE(printed.find("RAN[0]"), std::string::npos) << "the command ran\n" << printed;
    }
}

// A host whose policy refuses openat2 (ENOSYS, as a kernel without it, or
// EPERM): the session's places are found name by name without it, and the
// command runs in its view.
ORVEX_THREADED_TEST(SessionMountViewTest, AHostThatRefusesOpenat2StillRunsItsCallsInTheView);
TEST(SessionMountViewTest, AHostThatRefusesOpenat2StillRunsItsCallsInTheView) {
    ORVEX_REQUIRE_MOUNT_VIEW();
    ORVEX_REQUIRE_PROGRAM("python3");
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(std::strerror(error));
        const std::string printed = RunRefusingHost(__NR_openat2, 0, error);
        EXPECT_NE(printed.find("RESULT[" + Expected(EROFS) + "]\nRAN[1]"), std::string::npos) << printed;
    }
}

}  // namespace
}  // namespace orvex
