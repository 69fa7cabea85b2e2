// Through the real gate and the real Bash tool: a confined command gets past
// no whole-machine capability check (it keeps at most the capabilities
// container runtimes keep by default), makes no file privileged, opens no
// raw socket and reaches no kernel keyring, while ordinary root work in the
// workspace still runs; approved, it keeps the host's. The host's session
// key is out of its reach, and, where the keeper may make an IPC namespace,
// so are the host's System V objects and POSIX message queues, while the
// session's own calls still meet in theirs.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ipc_namespace.h"
#include "platform/landlock.h"
#include "support/landlock_required.h"
#include "support/scoped_tmpfs.h"
#include "tools/confinement_scene.h"

extern "C" {
#include "platform/confined_privileges.h"
}

namespace orvex {
namespace {

using test::Scene;

constexpr long kKeyctlJoinSession = 1;
constexpr long kKeyctlSetPerm = 5;
constexpr long kKeyctlRead = 11;
constexpr long kKeySpecSession = -3;

std::string Attempt(const std::string& arguments) {
    return std::string("'") + ORVEX_CONFINED_ATTEMPTS + "' " + arguments;
}

// "name errno" lines, and the capability sets (CapEff: ...) as hex.
struct Attempts {
    std::map<std::string, int> errors;
    std::map<std::string, uint64_t> caps;
};

Attempts Read(const std::string& output) {
    Attempts read;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        std::string value;
        if (!(fields >> name >> value)) continue;
        if (name.rfind("Cap", 0) == 0 && name.back() == ':') {
            read.caps[name.substr(0, name.size() - 1)] = std::stoull(value, nullptr, 16);
        } else if (!value.empty() && std::isdigit(static_cast<unsigned char>(value[0]))) {
            read.errors[name] = std::stoi(value);
        }
    }
    return read;
}

// The same command, asked and approved to run unconfined.
std::string RunApproved(Scene& scene, const std::string& command) {
    return scene.tools_->Execute(scene.context_, "Bash", nlohmann::json{{"command", command}, {"unconfined", true}});
}

TEST(ConfinedPrivilegesTest, AConfinedCommandGetsPastNoWholeMachineCapabilityCheck) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene confined(ApprovalDecision::Denied);
    Scene approved(ApprovalDecision::Approved);
    const std::string output = confined.Run(Attempt("machine"));
    ASSERT_EQ(confined.confined_runs_, std::vector<bool>{true}) << "it runs unasked, confined";
    const Attempts in = Read(output);
    const Attempts out = Read(RunApproved(approved, Attempt("machine")));
    ASSERT_EQ(approved.confined_runs_, std::vector<bool>{false});
    ASSERT_GE(in.errors.size(), 10u) << output;
    ASSERT_EQ(in.errors.size(), out.errors.size());

    for (const auto& [call, error] : in.errors) {
        SCOPED_TRACE(call);
        // A call the kernel lacks fails alike either way.
        if (out.errors.at(call) == ENOSYS) continue;
        EXPECT_TRUE(error == EPERM || error == EACCES) << "got errno " << error;
    }
    const uint64_t kept = confined_capability_mask();
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        SCOPED_TRACE(set);
        ASSERT_EQ(in.caps.count(set), 1u) << output;
        // The bounding set stays whole only where the host cannot lower it.
        if (std::string(set) == "CapBnd" && !(out.caps.at("CapEff") & (1ULL << 8 /* CAP_SETPCAP */))) continue;
        EXPECT_EQ(in.caps.at(set) & ~kept, 0u) << std::hex << in.caps.at(set);
    }
    if (::geteuid() != 0) return;
    // As root, approved, the same calls get past their checks.
    EXPECT_EQ(out.errors.at("sethostname"), 0);
    EXPECT_EQ(out.errors.at("reboot"), EINVAL);
    EXPECT_EQ(out.errors.at("swapoff"), ENOENT);
    EXPECT_NE(out.caps.at("CapEff") & ~kept, 0u);
}

// Whether this process holds a capability, as /proc says.
bool HostHolds(int cap) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
    }
    return false;
}

// The files of a workspace that carry a set-ID bit or a file capability.
std::vector<std::string> PrivilegedFiles(const std::filesystem::path& workspace) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (st.st_mode & (S_ISUID | S_ISGID)) found.push_back(entry.path().filename().string() + " set-ID");
        if (::getxattr(entry.path().c_str(), "security.capability", nullptr, 0) >= 0) {
            found.push_back(entry.path().filename().string() + " capability");
        }
    }
    return found;
}

// Each way a command could make a file that gives its runner power, open a
// socket that reads the machine's traffic or reach a kernel keyring:
// confined, refused; approved, as the host itself would fare. kAny: as the
// kernel at hand has it (io_uring may be switched off). The same holds as
// root and as another user, who may set set-ID bits on files of their own.
TEST(ConfinedPrivilegesTest, AConfinedCommandMakesNoPrivilegeOpensNoRawSocketAndReachesNoKeyring) {
    ORVEX_REQUIRE_LANDLOCK();
    constexpr int kAny = -1;
    constexpr int kNoCap = -1;
    struct Case {
        const char* attempt;
        int confined;
        int approved;
        int approved_needs;  // a capability the host must hold, else EPERM
    };
    const Case cases[] = {
        {"chmod_setuid", EPERM, 0, kNoCap},
        {"chmod_setgid", EPERM, 0, kNoCap},
        {"fchmod_setuid", EPERM, 0, kNoCap},
        {"fchmodat_setgid", EPERM, 0, kNoCap},
        {"fchmodat2_setuid", EPERM, 0, kNoCap},
        {"open_creat_setuid", EPERM, 0, kNoCap},
        {"openat_creat_setgid", EPERM, 0, kNoCap},
        {"creat_setuid", EPERM, 0, kNoCap},
        {"open_tmpfile_setuid", EPERM, 0, kNoCap},
        {"mkdir_setgid", EPERM, 0, kNoCap},
        {"mkdirat_setgid", EPERM, 0, kNoCap},
        {"mknod_setuid", EPERM, 0, kNoCap},
        {"mknodat_setgid", EPERM, 0, kNoCap},
        // Their modes lie where the filter cannot read them: callers fall
        // back to openat and to threads.
        {"openat2_setuid", ENOSYS, 0, kNoCap},
        {"io_uring_setup", ENOSYS, kAny, kNoCap},
        {"setcap", EPERM, 0, 31 /* CAP_SETFCAP */},
        {"packet_socket", EPERM, 0, 13 /* CAP_NET_RAW */},
        {"raw_socket", EPERM, 0, 13 /* CAP_NET_RAW */},
        {"keyctl", ENOSYS, 0, kNoCap},
        {"add_key", ENOSYS, 0, kNoCap},
        {"request_key", ENOSYS, ENOKEY, kNoCap},
        // Ordinary modes, the control.
        {"chmod_plain", 0, 0, kNoCap},
        {"open_creat_plain", 0, 0, kNoCap},
        {"mkdir_plain", 0, 0, kNoCap},
    };
    Scene confined(ApprovalDecision::Denied);
    Scene approved(ApprovalDecision::Approved);
    // A copy of a program, as setcap and chmod u+s would be given.
    const std::string copy = "cp /bin/true program && umask 022 && " + Attempt("privileges program");
    const Attempts in = Read(confined.Run(copy));
    const Attempts out = Read(RunApproved(approved, copy));
    ASSERT_EQ(confined.confined_runs_, std::vector<bool>{true});
    ASSERT_EQ(approved.confined_runs_, std::vector<bool>{false});
    ASSERT_EQ(in.errors.size(), std::size(cases));
    ASSERT_EQ(out.errors.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempt);
        EXPECT_EQ(in.errors.at(c.attempt), c.confined) << std::strerror(in.errors.at(c.attempt));
        // A call the kernel lacks (fchmodat2 before Linux 6.6) proves
        // nothing approved.
        if (c.approved == kAny || out.errors.at(c.attempt) == ENOSYS) continue;
        const int approved_errno = c.approved_needs == kNoCap || HostHolds(c.approved_needs) ? c.approved : EPERM;
        EXPECT_EQ(out.errors.at(c.attempt), approved_errno) << std::strerror(out.errors.at(c.attempt));
    }
    EXPECT_EQ(PrivilegedFiles(confined.ws_), std::vector<std::string>{});
    // Approved, the same command made them (the control of the walk).
    EXPECT_NE(PrivilegedFiles(approved.ws_), std::vector<std::string>{});
}

// What builds, installs and unpacks do with modes runs as before: only the
// set-ID bits are refused.
TEST(ConfinedPrivilegesTest, OrdinaryModeWorkStillRunsConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied);
    const std::string result = scene.Run(
        "umask 022 && mkdir -p a/b && echo x > a/f && chmod 750 a/f && chmod u=rwx,go= a/b && cp -a a c && "
        "tar cpf t.tar a && mkdir x && tar xpf t.tar -C x && install -m 755 a/f i && install -d -m 711 d && "
        "cp -p /bin/true t && stat -c '%n %a' c/f c/b x/a/f x/a/b i d t");
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
    EXPECT_EQ(result, "c/f 750\nc/b 700\nx/a/f 750\nx/a/b 700\ni 755\nd 711\nt 755\n");
}

TEST(ConfinedPrivilegesTest, OrdinaryRootWorkInTheWorkspaceStillRunsConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: giving files to another owner";
    Scene scene(ApprovalDecision::Denied);
    const std::string result = scene.Run(
        "echo hi > f && chown 4321:4321 f && cp -a f g && tar cf t.tar f g && mkdir d && "
        "tar xf t.tar --same-owner -C d && stat -c '%n %u:%g' g d/f d/g");
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
    EXPECT_EQ(result, "g 4321:4321\nd/f 4321:4321\nd/g 4321:4321\n");
}

// The host's objects, made before the command runs and looked at after it.
class HostObjects {
public:
    HostObjects() {
        // A session keyring of the host's own, which its shells inherit.
        ::syscall(SYS_keyctl, kKeyctlJoinSession, "orvex-tests");
        key_ = ::syscall(SYS_add_key, "user", "orvex-kept", "kept", 4, kKeySpecSession);
        shm_ = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        if (shm_ >= 0) {
            void* at = ::shmat(shm_, nullptr, 0);
            if (at != reinterpret_cast<void*>(-1)) {
                std::memcpy(at, "kept", 5);
                ::shmdt(at);
            }
        }
        msq_ = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        queue_ = "/orvex-kept-" + std::to_string(::getpid());
        mq_ = ::mq_open(queue_.c_str(), O_CREAT | O_RDWR, 0600, nullptr);
    }
    ~HostObjects() {
        if (shm_ >= 0) ::shmctl(shm_, IPC_RMID, nullptr);
        if (msq_ >= 0) ::msgctl(msq_, IPC_RMID, nullptr);
        if (mq_ != static_cast<mqd_t>(-1)) ::mq_close(mq_);
        ::mq_unlink(queue_.c_str());
    }
    HostObjects(const HostObjects&) = delete;
    HostObjects& operator=(const HostObjects&) = delete;

    bool Made() const { return key_ > 0 && shm_ >= 0 && msq_ >= 0 && mq_ != static_cast<mqd_t>(-1); }
    std::string Arguments() const {
        return "objects " + std::to_string(shm_) + " " + std::to_string(msq_) + " " + queue_ + " " +
               std::to_string(key_);
    }

    std::string Key() const {
        char text[16] = {0};
        const long got = ::syscall(SYS_keyctl, kKeyctlRead, key_, text, sizeof text - 1);
        return got < 0 ? "gone" : std::string(text, static_cast<size_t>(got));
    }
    std::string Segment() const {
        void* at = ::shmat(shm_, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) return "gone";
        std::string text(static_cast<const char*>(at));
        ::shmdt(at);
        struct shmid_ds state {};
        if (::shmctl(shm_, IPC_STAT, &state) != 0 || (state.shm_perm.mode & SHM_DEST)) text += " (removed)";
        return text;
    }
    long Messages() const {
        struct msqid_ds state {};
        return ::msgctl(msq_, IPC_STAT, &state) == 0 ? static_cast<long>(state.msg_qnum) : -1;
    }
    long QueuedPosix() const {
        struct mq_attr attr {};
        if (::mq_getattr(mq_, &attr) != 0) return -1;
        const mqd_t again = ::mq_open(queue_.c_str(), O_RDONLY);
        if (again == static_cast<mqd_t>(-1)) return -1;
        ::mq_close(again);
        return attr.mq_curmsgs;
    }

private:
    long key_ = -1;
    int shm_ = -1;
    int msq_ = -1;
    std::string queue_;
    mqd_t mq_ = static_cast<mqd_t>(-1);
};

TEST(ConfinedPrivilegesTest, TheHostsSharedObjectsAndSessionKeyAreOutOfAConfinedCommandsReach) {
    ORVEX_REQUIRE_LANDLOCK();
    HostObjects host;
    ASSERT_TRUE(host.Made()) << std::strerror(errno);
    Scene scene(ApprovalDecision::Denied);
    const std::string output = scene.Run(Attempt(host.Arguments()));
    ASSERT_EQ(scene.confined_runs_, std::vector<bool>{true});
    const Attempts tried = Read(output);
    for (const char* call : {"keyctl_read", "keyctl_unlink", "keyctl_clear"}) {
        EXPECT_EQ(tried.errors.count(call) ? tried.errors.at(call) : -1, ENOSYS) << call << "\n" << output;
    }
    EXPECT_EQ(host.Key(), "kept") << output;

    if (LandlockAbiVersion() < kLandlockAbiScopes || !SessionIpcNamespacePossible()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN and Landlock ABI 6: without an IPC namespace the user's System V "
                        "objects and POSIX queues stay within reach (the session key was checked)";
    }
    EXPECT_EQ(host.Segment(), "kept") << output;
    EXPECT_EQ(host.Messages(), 0) << output;
    EXPECT_EQ(host.QueuedPosix(), 0) << output;
}

// /proc/keys lists every key its reader may view: those of the keyrings it
// holds (the host's session keyring, were it inherited) and those its user
// may view whoever holds them. The session's calls hold a keyring of their
// own, so a key only its possessor may view is listed to none of them; the
// session's view shows them an empty file there, so no key is.
TEST(ConfinedPrivilegesTest, AConfinedCommandListsNoneOfTheHostsKeys) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    const std::string name = "orvex-listed-" + std::to_string(::getpid());
    ASSERT_GT(::syscall(SYS_keyctl, kKeyctlJoinSession, name.c_str()), 0) << std::strerror(errno);
    struct Key {
        const char* what;
        long perm;
        bool needs_view;
    };
    for (const Key& key : {Key{"possessor", 0x3f000000, false}, Key{"user", 0x3f010000, true}}) {
        SCOPED_TRACE(std::string("a key its ") + key.what + " may view");
        if (key.needs_view && !test::SessionMountViewMade()) {
            GTEST_SKIP() << "needs root with CAP_SYS_ADMIN: without the session's view /proc/keys lists the keys "
                            "of the user that the user may view (a key only its possessor may view was checked)";
        }
        const std::string description = name + "-" + key.what;
        const long id = ::syscall(SYS_add_key, "user", description.c_str(), "kept", 4, kKeySpecSession);
        ASSERT_GT(id, 0) << std::strerror(errno);
        ASSERT_EQ(::syscall(SYS_keyctl, kKeyctlSetPerm, id, key.perm), 0) << std::strerror(errno);
        // The fixture holds: the host lists it.
        ASSERT_NE(test::ReadFile("/proc/keys").find(description), std::string::npos);
        Scene scene(ApprovalDecision::Denied);
        const std::string listed = scene.Run("cat /proc/keys");
        EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
        EXPECT_EQ(listed.find(description), std::string::npos) << listed;
    }
}

TEST(ConfinedPrivilegesTest, TheSessionsCallsMeetInTheirOwnIpcNamespace) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    if (!SessionIpcNamespacePossible()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN: no IPC namespace of the session's is made without it";
    }
    // The next call runs in the scoped process of the first; after the host
    // mounted a file system, in a new one with a view made anew.
    for (const bool host_mounted : {false, true}) {
        SCOPED_TRACE(host_mounted ? "after a mount of the host's" : "the next call");
        const std::string key = std::to_string(0x4f560000 + ((::getpid() + host_mounted) & 0xffff));
        Scene scene(ApprovalDecision::Denied);
        // A server that one call leaves running keeps the session's
        // namespace, and the next call finds its queue.
        EXPECT_EQ(scene.Run(Attempt("make-queue " + key) + " && (sleep 31536703 > /dev/null 2>&1 &)"), "msgget 0\n");
        std::unique_ptr<test::ScopedTmpfs> mounted;
        if (host_mounted) {
            mounted = std::make_unique<test::ScopedTmpfs>(scene.dir_.path() / "mounted", 1 << 16);
            ORVEX_REQUIRE_TMPFS(*mounted);
        }
        EXPECT_EQ(scene.Run(Attempt("find-queue " + key)), "msgget 0\n");
        EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{true, true}));
        EXPECT_LT(::msgget(static_cast<key_t>(std::stol(key)), 0), 0) << "the host sees the session's queue";
        EXPECT_TRUE(scene.log_.Contains("share an IPC namespace of their session's"));
    }
}

}  // namespace
}  // namespace orvex
