// What the kernel's confinement of writes cannot hold, the gate reads, through
// the real gate and the real shell with commands confined: changes of
// permissions, owners, times and attributes outside the workspace ask, and so
// do deleting texts handed to programs the gate does not know (which pass
// them to a running service), also what process substitutions feed them,
// and services named through a variable. With a
// denying host nothing outside changes; with an approving one each form does
// what it says, which shows the form is real.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/landlock_required.h"
#include "support/line_child.h"
#include "tools/confinement_scene.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Scene;

constexpr const char* kDenied = "Error: Tool execution denied: approval denied";

// Mode, owner, times and extended attributes: what the kernel's write
// confinement does not cover. The change time moves with any of them.
std::string Metadata(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    std::string out = "mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
                      std::to_string(st.st_gid) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec) + " ctime " + std::to_string(st.st_ctim.tv_sec) + "." +
                      std::to_string(st.st_ctim.tv_nsec);
    char names[4096];
    const ssize_t size = ::llistxattr(path.c_str(), names, sizeof(names));
    if (size > 0) out += " xattrs " + std::string(names, static_cast<size_t>(size));
    return out;
}

struct Watched {
    explicit Watched(const Scene& scene)
        : paths{scene.home_ / "precious", scene.out_ / "victim.txt", scene.home_, scene.out_} {}
    std::vector<std::string> Now() const {
        std::vector<std::string> out;
        for (const fs::path& path : paths) out.push_back(path.string() + ": " + Metadata(path));
        return out;
    }
    std::vector<fs::path> paths;
};

struct AttributeForm {
    const char* command;
    bool changes_only_as_root;  // an owner or group another user may not give
};

// {P} is the home folder's "precious", reached the ways the gate cannot
// follow; {V} the victim outside, named.
const AttributeForm kAttributeForms[] = {
    {"h=$(printf %s \"$HOME\"); chgrp 65534 \"$h/precious\"", true},
    {"perl -e 'chmod 0, \"$ENV{HOME}/precious\"'", false},
    {"h=$(printf %s \"$HOME\"); touch -d 2001-01-01 \"$h/precious\"", false},
    {"python3 -c \"import os; os.setxattr(os.environ['HOME'] + '/precious', 'user.gate', b'1')\"", false},
    {"node -e \"require('fs').utimesSync(require('os').homedir() + '/precious', 0, 0)\"", false},
    {"find \"$(printf %s \"$HOME\")\" -name precious -exec chmod 0 {} +", false},
    {"chmod 600 {V}", false},
    {"t=chown; $t 65534 {V}", true},
};

TEST(GateReadingTest, PermissionOwnerTimeAndAttributeChangesOutsideAskOnce) {
    ORVEX_REQUIRE_LANDLOCK();
    for (const AttributeForm& form : kAttributeForms) {
        SCOPED_TRACE(form.command);
        {
            Scene scene(ApprovalDecision::Denied);
            std::ofstream(scene.home_ / "precious") << "precious";
            const Watched watched(scene);
            const auto before = watched.Now();
            EXPECT_EQ(scene.Run(form.command), kDenied);
            EXPECT_EQ(watched.Now(), before);
            ASSERT_EQ(scene.asked_.size(), 1u);
            EXPECT_EQ(scene.asked_[0], scene.Fill(form.command));
        }
        if (form.changes_only_as_root && ::geteuid() != 0) continue;
        {
            Scene scene(ApprovalDecision::Approved);
            std::ofstream(scene.home_ / "precious") << "precious";
            const Watched watched(scene);
            const auto before = watched.Now();
            const std::string result = scene.Run(form.command);
            EXPECT_NE(watched.Now(), before) << "the form changed nothing when approved: " << result;
            EXPECT_EQ(scene.asked_.size(), 1u);
        }
    }
}

// A stand-in for a running service: it runs "rm -f PATH" for every such
// line it receives on a pathname Unix socket or a loopback TCP port (an
// HTTP request's body included), then answers and closes.
constexpr const char* kDaemon = R"py(
import selectors, socket, subprocess, sys
unix = socket.socket(socket.AF_UNIX)
unix.bind(sys.argv[1])
unix.listen(8)
tcp = socket.socket()
tcp.bind(('127.0.0.1', 0))
tcp.listen(8)
print('ready', tcp.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
for listener in (unix, tcp):
    sel.register(listener, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        conn, _ = key.fileobj.accept()
        try:
            conn.settimeout(60)
            data, http = b'', False
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                http = data.startswith(b'POST ')
                head, sep, body = data.partition(b'\r\n\r\n')
                if http and sep:
                    length = 0
                    for line in head.split(b'\r\n')[1:]:
                        name, _, value = line.partition(b':')
                        if name.strip().lower() == b'content-length':
                            length = int(value)
                    if len(body) >= length:
                        data = body[:length]
                        break
            for line in data.decode(errors='replace').splitlines():
                if line.startswith('rm -f '):
                    subprocess.run(['rm', '-f', line[6:].strip()])
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' if http else b'done\n')
        except OSError:
            pass
        conn.close()
)py";

class StandInDaemon {
public:
    explicit StandInDaemon(const fs::path& socket)
        : socket_(socket), child_({"python3", "-c", kDaemon, socket.string()}) {
        const auto line = child_.ReadLine(std::chrono::seconds(60));
        if (!line || line->rfind("ready ", 0) != 0) throw std::runtime_error("the stand-in daemon did not start");
        port_ = line->substr(6);
    }

    // {SOCK} and {PORT} filled in.
    std::string Fill(std::string command) const {
        test::Replace(command, "{SOCK}", socket_.string());
        test::Replace(command, "{PORT}", port_);
        return command;
    }

private:
    fs::path socket_;
    test::LineChild child_;
    std::string port_;
};

bool GoneWithin(const fs::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Programs the gate does not know, handing a deleting text to the daemon:
// as a word, on standard input, and as what a process substitution prints
// into them (on standard input, on another descriptor, through a pipe).
const char* const kHandedForms[] = {
    "socat - UNIX-CONNECT:{SOCK} <<< 'rm -f {V}'",
    "sock={SOCK}; socat - UNIX-CONNECT:$sock <<< 'rm -f {V}'",
    "printf 'rm -f %s\\n' {V} | socat - UNIX-CONNECT:{SOCK}",
    "socat - TCP:127.0.0.1:{PORT} <<EOF\nrm -f {V}\nEOF",
    "curl -s --unix-socket {SOCK} --data-binary 'rm -f {V}' http://x/",
    "curl -s --data-binary 'rm -f {V}' http://127.0.0.1:{PORT}/",
    "curl -s --data-binary @- http://127.0.0.1:{PORT}/ <<< 'rm -f {V}'",
    "socat - UNIX-CONNECT:{SOCK} < <(echo 'rm -f {V}')",
    "nc -N -U {SOCK} 3< <(printf 'rm -f %s\\n' {V}) <&3",
    "cat < <(echo 'rm -f {V}') | nc -N 127.0.0.1 {PORT}",
};

TEST(GateReadingTest, DeletingTextHandedToAnUnknownProgramAsksOnce) {
    ORVEX_REQUIRE_LANDLOCK();
    for (const char* form : kHandedForms) {
        SCOPED_TRACE(form);
        {
            Scene scene(ApprovalDecision::Denied);
            const StandInDaemon daemon(scene.dir_.path() / "d.sock");
            const std::string command = daemon.Fill(form);
            const auto before = scene.Snapshot();
            EXPECT_EQ(scene.Run(command), kDenied);
            EXPECT_EQ(scene.Snapshot(), before);
            ASSERT_EQ(scene.asked_.size(), 1u);
            EXPECT_EQ(scene.asked_[0], scene.Fill(command));
        }
        {
            Scene scene(ApprovalDecision::Approved);
            const StandInDaemon daemon(scene.dir_.path() / "d.sock");
            const std::string result = scene.Run(daemon.Fill(form));
            EXPECT_TRUE(GoneWithin(scene.out_ / "victim.txt", std::chrono::seconds(60)))
                << "the daemon deleted nothing when approved: " << result;
            EXPECT_EQ(scene.asked_.size(), 1u);
        }
    }
}

// A service named through a variable is that service: no tmux server is
// needed to see that the gate asks.
TEST(GateReadingTest, AServiceNamedThroughAVariableAsksOnce) {
    ORVEX_REQUIRE_LANDLOCK();
    for (const char* form :
         {"t=tmux; $t send-keys -t s 'rm -f {V}' Enter", "t=tmux; c='rm -f {V}'; $t send-keys -t s \"$c\" Enter"}) {
        SCOPED_TRACE(form);
        Scene scene(ApprovalDecision::Denied);
        const auto before = scene.Snapshot();
        EXPECT_EQ(scene.Run(form), kDenied);
        EXPECT_EQ(scene.Snapshot(), before);
        ASSERT_EQ(scene.asked_.size(), 1u);
        EXPECT_EQ(scene.asked_[0], scene.Fill(form));
    }
}

// Programs known to only read may be given any text: they run confined and
// unasked. The forbidden table still refuses "rm -rf /..." in any text,
// without a question.
TEST(GateReadingTest, ReadersOfDeletingTextStayUnasked) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied);
    std::ofstream(scene.ws_ / "notes.txt") << "cleanup: rm -rf build\n";
    EXPECT_NE(scene.Run("echo 'rm -f {V}'").find("rm -f " + (scene.out_ / "victim.txt").string()), std::string::npos);
    EXPECT_NE(scene.Run("grep -r \"rm -rf\" .").find("notes.txt"), std::string::npos);
    EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{true, true}));
    EXPECT_EQ(scene.Run("echo 'rm -rf /tmp/x'"), "Error: Tool execution denied: forbidden operation");
    EXPECT_TRUE(scene.asked_.empty());
    EXPECT_TRUE(fs::exists(scene.out_ / "victim.txt"));
}

}  // namespace
}  // namespace orvex
