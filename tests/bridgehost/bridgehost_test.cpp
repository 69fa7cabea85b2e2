// The real bridgehost program as a child: frames on its standard input and
// output, lines on a socket server of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd_io.h"
#include "support/temp_dir.h"

// The parent's environment, copied into the child's environment in Start.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program that misses its end of input runs on forever; one that sees it
// ends within about one retry pause, which under a loaded machine (and the
// sanitizers' exit work) can stretch well past that pause.
constexpr auto kPromptExit = std::chrono::seconds(3);
// WaitExit gives up after kExitDeadline. Exit speed is judged separately by comparing elapsed time
// with kPromptExit.
constexpr auto kExitDeadline = std::chrono::seconds(20);

// 64×1024×1024 bytes: the largest frame payload relayed. Payloads of 0 and kLimit+1 end the
// program.
constexpr size_t kLimit = 67108864;

// Reads into `out` until `done(out)` or the deadline; false on timeout or end.
template <typename Done>
bool ReadUntil(int fd, std::string& out, Clock::duration timeout, Done done) {
    // done is checked before any read, so data already in `out` can finish the wait at once.
    // Leftover bytes stay in `out` for the next call.
    const auto deadline = Clock::now() + timeout;
    char buffer[1 << 16];
    while (!done(out)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or interruption loops back to recheck the deadline rather than failing at
        // once.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file or a real read error ends the wait with false.
        if (n <= 0) return false;
        out.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search restarts one past each hit, so overlapping occurrences are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

std::string Frame(const std::string& text, std::optional<uint32_t> length = std::nullopt) {
    // An explicit length lets a test send a header that disagrees with the body, such as length 0
    // or kLimit+1 with no body.
    uint32_t n = length.value_or(static_cast<uint32_t>(text.size()));
    std::string out(4, '\0');
    // Little-endian 4-byte length. For example, 5 becomes the bytes 05 00 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out + text;
}

// A listening socket at the pipe's path and at most one accepted peer.
class LineServer {
public:
    explicit LineServer(const std::filesystem::path& path) : path_(path) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path is cut to leave the final NUL of the zeroed address, and the stale socket file
        // is removed so bind does not fail.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 4) != 0)
            throw std::runtime_error("cannot listen at " + path.string());
    }
    // Removing the socket file makes the path disappear for the program, as a real outage would.
    ~LineServer() {
        DropPeer();
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    // Waits up to `timeout` for one connection and keeps it as the current peer.
    bool Accept(Clock::duration timeout) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())) <= 0)
            return false;
        peer_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    std::optional<std::string> ReadLine(Clock::duration timeout = 10s) {
        // Reads until a newline is buffered. The line is returned without it, and any bytes after
        // it stay in buffer_ for the next call.
        if (!ReadUntil(peer_, buffer_, timeout, [](const std::string& b) { return b.find('\n') != std::string::npos; }))
            return std::nullopt;
        size_t end = buffer_.find('\n');
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }
    int Fd() const { return peer_; }
    // Writes the text plus a newline in full. ASSERT here fails the test and returns from this
    // helper only.
    void WriteLine(const std::string& text) { ASSERT_TRUE(orvex::WriteFully(peer_, (text + "\n").data(), text.size() + 1)); }
    void DropPeer() {
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
        // Clearing the buffer keeps a dropped peer's unread bytes from appearing as another peer's
        // lines.
        buffer_.clear();
    }

private:
    std::filesystem::path path_;
    int listen_fd_ = -1;
    int peer_ = -1;
    std::string buffer_;
};

class BridgehostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Owner-only access on the directory that holds the socket.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
        socket_path_ = dir_.path() / "kelvaran-browser-connector.sock";
    }
    void TearDown() override {
        // Kills and reaps a child that WaitExit has not reaped, so none outlives the test.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    void Start() {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the unused pipe ends out of the child. dup2 onto 0, 1 and 2 clears
        // that flag on the copies, so only those survive exec.
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // ORVEX_PIPE_DIR is set to the test directory, and any inherited value is dropped so there
        // is only one.
        std::vector<std::string> env_text = {"ORVEX_PIPE_DIR=" + dir_.path().string()};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ORVEX_PIPE_DIR=", 15) != 0) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::string program = ORVEX_BRIDGEHOST;
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }

    void Send(const std::string& bytes) { ASSERT_TRUE(orvex::WriteFully(in_, bytes.data(), bytes.size())); }
    void CloseInput() {
        ::close(in_);
        in_ = -1;
    }
    // Waits until standard error holds `line` `times` times in all.
    bool WaitLog(const std::string& line, size_t times = 1, Clock::duration timeout = 10s) {
        return ReadUntil(err_, log_, timeout, [&](const std::string& l) {
            // log_ accumulates over the whole run, so `times` counts every occurrence so far, not
            // just new ones.
            return Count(l, "[browser_native_host] " + line + "\n") >= times;
        });
    }
    std::optional<std::string> ReadFrame(Clock::duration timeout = 10s) {
        // Complete once the 4-byte header and the whole payload it announces are buffered.
        auto has_frame = [](const std::string& b) {
            if (b.size() < 4) return false;
            uint32_t n = 0;
            for (int i = 0; i < 4; ++i) n |= uint32_t(static_cast<unsigned char>(b[i])) << (8 * i);
            return b.size() >= 4 + size_t(n);
        };
        if (!ReadUntil(out_, frames_, timeout, has_frame)) return std::nullopt;
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= uint32_t(static_cast<unsigned char>(frames_[i])) << (8 * i);
        std::string whole = frames_.substr(0, 4 + n);
        frames_.erase(0, 4 + n);
        // The whole frame, header included, is returned so it can be compared with Frame(...).
        // Bytes of any following frame stay in frames_.
        return whole;
    }
    // The exit code when the program ends within `timeout`.
    std::optional<int> WaitExit(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            // Polls without blocking every 5 ms. A death by signal is reported as 128 plus the
            // signal number. pid_ is cleared so TearDown leaves the reaped pid alone.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    orvex::test::TempDir dir_;
    std::filesystem::path socket_path_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string log_, frames_;
};

TEST_F(BridgehostTest, RelaysBothWaysCompactingEveryMessage) {
    LineServer server(socket_path_);
    Start();
    ASSERT_TRUE(server.Accept(10s));
    ASSERT_TRUE(WaitLog("connected to browser automation pipe"));

    // Keys come out sorted and whitespace is dropped.
    Send(Frame(R"({"b":1,  "a":2})"));
    EXPECT_EQ(server.ReadLine(), R"({"a":2,"b":1})");
    // With a duplicate key the later value wins.
    Send(Frame(R"({"a":1,"a":2})"));
    EXPECT_EQ(server.ReadLine(), R"({"a":2})");
    // Invalid JSON produces no line. The next line read is the one for the frame after it.
    Send(Frame("{not json"));
    Send(Frame(R"( "after" )"));
    EXPECT_EQ(server.ReadLine(), R"("after")");

    server.WriteLine("[1, 2]");
    // Written with an explicit size because the length bytes contain NULs.
    EXPECT_EQ(ReadFrame(), std::string("\x05\x00\x00\x00[1,2]", 9));
    server.WriteLine("not json either");
    // Invalid and empty lines give no frame. The next frame read is that of the object after them.
    server.WriteLine("");
    server.WriteLine(R"({"z":0, "y":[true]})");
    EXPECT_EQ(ReadFrame(), Frame(R"({"y":[true],"z":0})"));

    const auto closed_at = Clock::now();
    CloseInput();
    EXPECT_EQ(WaitExit(kExitDeadline), 0);
    EXPECT_LT(Clock::now() - closed_at, kPromptExit);
    EXPECT_TRUE(WaitLog("shutting down"));
    // The exact log: dropped messages add no lines of their own.
    EXPECT_EQ(log_,
              "[browser_native_host] starting\n"
              "[browser_native_host] connecting to browser automation pipe: kelvaran-browser-connector\n"
              "[browser_native_host] connected to browser automation pipe\n"
              "[browser_native_host] shutting down\n");
}

ORVEX_THREADED_TEST(BridgehostTest, LargestFrameIsRelayedBothWays);
TEST_F(BridgehostTest, LargestFrameIsRelayedBothWays) {
    LineServer server(socket_path_);
    Start();
    ASSERT_TRUE(server.Accept(10s));
    // `{"t":"` and `"}` add 8 bytes, so the text is exactly kLimit bytes: the largest accepted
    // payload.
    const std::string text = R"({"t":")" + std::string(kLimit - 8, 'x') + R"("})";
    // A 64 MiB write into the child's input cannot finish until the child drains it, and the
    // child's output waits on this thread reading the server. So the write runs on its own thread.
    std::thread writer([&] { Send(Frame(text)); });
    auto line = server.ReadLine(60s);
    writer.join();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, text);

    server.WriteLine(text);
    auto frame = ReadFrame(60s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 4 + kLimit);
    EXPECT_EQ(*frame, Frame(text));
}

// A length outside 1..64 MiB ends the program in order.
class BridgehostLengthTest : public BridgehostTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BridgehostLengthTest, EndsTheProgram) {
    LineServer server(socket_path_);
    Start();
    ASSERT_TRUE(server.Accept(10s));
    // Only a header is sent: length 0 or kLimit+1.
    Send(Frame("", GetParam()));
    EXPECT_EQ(WaitExit(kExitDeadline), 0);
    EXPECT_TRUE(WaitLog("shutting down"));
    // Nothing reaches the server for the rejected frame.
    EXPECT_FALSE(server.ReadLine(200ms));
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, BridgehostLengthTest, ::testing::Values(0u, uint32_t(kLimit + 1)));

TEST_F(BridgehostTest, WaitsOncePerOutageDropsFramesMeanwhileAndReconnects) {
    // No server is listening yet, so the program starts waiting.
    Start();
    ASSERT_TRUE(WaitLog("waiting for browser automation pipe"));
    // A frame sent during the outage is dropped: the first line the server reads is the later one.
    Send(Frame(R"({"lost":1})"));
    std::this_thread::sleep_for(1200ms);  // a few retries
    {
        LineServer server(socket_path_);
        ASSERT_TRUE(server.Accept(10s));
        ASSERT_TRUE(WaitLog("connected to browser automation pipe"));
        // About 1.2 s of retries still logged the wait only once.
        EXPECT_EQ(Count(log_, "waiting for browser automation pipe"), 1u);
        Send(Frame(R"({"kept":1})"));
        EXPECT_EQ(server.ReadLine(), R"({"kept":1})");
    }  // the server goes away: peer and listener
    // Counts are cumulative, so 2 means one new wait message for the second outage.
    ASSERT_TRUE(WaitLog("waiting for browser automation pipe", 2));
    LineServer again(socket_path_);
    ASSERT_TRUE(again.Accept(10s));
    ASSERT_TRUE(WaitLog("connected to browser automation pipe", 2));
    Send(Frame(R"({"again":1})"));
    EXPECT_EQ(again.ReadLine(), R"({"again":1})");
    again.WriteLine(R"({"back":true})");
    EXPECT_EQ(ReadFrame(), Frame(R"({"back":true})"));
    EXPECT_EQ(Count(log_, "waiting for browser automation pipe"), 2u);
}

TEST_F(BridgehostTest, EndOfInputWhileWaitingEndsPromptly) {
    Start();
    ASSERT_TRUE(WaitLog("waiting for browser automation pipe"));
    const auto closed_at = Clock::now();
    CloseInput();
    EXPECT_EQ(WaitExit(kExitDeadline), 0);
    EXPECT_LT(Clock::now() - closed_at, kPromptExit);
}

// The browser stops reading, so a write to it blocks; then it closes the
// input. The program still ends at once, with 0.
TEST_F(BridgehostTest, EndOfInputEndsTheProgramWhileAWriteToTheBrowserIsBlocked) {
    LineServer server(socket_path_);
    Start();
    ASSERT_TRUE(server.Accept(10s));
    ASSERT_TRUE(WaitLog("connected to browser automation pipe"));
    // One message larger than the whole pipe to the browser, which nobody reads.
    const int capacity = ::fcntl(out_, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    server.WriteLine(R"({"big":")" + std::string(size_t(capacity) * 4, 'x') + R"("})");
    // Once its frame has begun, the rest cannot fit: the write blocks.
    const auto deadline = Clock::now() + kExitDeadline;
    int queued = 0;
    // Polls how many bytes wait unread in the pipe until at least half of it is full, which shows
    // the frame has begun.
    while ((::ioctl(out_, FIONREAD, &queued) != 0 || queued < capacity / 2) && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(queued, capacity / 2) << "the frame to the browser never began";

    const auto closed_at = Clock::now();
    CloseInput();
    EXPECT_EQ(WaitExit(kExitDeadline), 0);
    EXPECT_LT(Clock::now() - closed_at, kPromptExit);
    EXPECT_TRUE(WaitLog("shutting down"));
}

TEST_F(BridgehostTest, ClosedOutputEndsTheProgram) {
    LineServer server(socket_path_);
    Start();
    ASSERT_TRUE(server.Accept(10s));
    ::close(out_);
    out_ = -1;
    server.WriteLine(R"({"nobody":"reads"})");
    EXPECT_EQ(WaitExit(kExitDeadline), 0);
    EXPECT_TRUE(WaitLog("shutting down"));
}

// Writes `count` messages of about `size` bytes made by `make(i)` on its own
// thread, counting the bytes handed over.
class Pusher {
public:
    Pusher(int fd, size_t count, std::function<std::string(size_t)> make)
        : thread_([this, fd, count, make = std::move(make)] {
              for (size_t i = 0; i < count; ++i) {
                  const std::string bytes = make(i);
                  if (!orvex::WriteFully(fd, bytes.data(), bytes.size())) return;
                  written_ += bytes.size();
              }
          }) {}
    // Joining waits for every write, so each block drains the other side before its Pusher is
    // destroyed.
    ~Pusher() { thread_.join(); }

    // Waits until the writer has made no progress for `quiet` (held back, or
    // done); the bytes written by then.
    size_t WaitUntilStalled(Clock::duration quiet = 2s) {
        // Any change in the byte count restarts the quiet period. The call returns only after
        // `quiet` with no progress.
        size_t seen = written_.load();
        auto since = Clock::now();
        while (Clock::now() - since < quiet) {
            std::this_thread::sleep_for(50ms);
            if (const size_t now = written_.load(); now != seen) {
                seen = now;
                since = Clock::now();
            }
        }
        return seen;
    }

private:
    std::atomic<size_t> written_{0};
    std::thread thread_;
};

std::string Numbered(size_t i, size_t size) {
    const std::string head = R"({"n":)" + std::to_string(i) + R"(,"pad":")";
    // Exactly `size` bytes: the head, padding, then `"}`. `size` must exceed the head's length
    // plus 2.
    return head + std::string(size - head.size() - 2, 'p') + R"("})";
}

ORVEX_THREADED_TEST(BridgehostTest, APeerThatDoesNotReadHoldsTheOtherSideBackAndNothingIsLost);
TEST_F(BridgehostTest, APeerThatDoesNotReadHoldsTheOtherSideBackAndNothingIsLost) {
    LineServer server(socket_path_);
    Start();
    ASSERT_TRUE(server.Accept(10s));
    ASSERT_TRUE(WaitLog("connected to browser automation pipe"));
    // Several times what bridgehost lets wait: were it unbounded, each
    // writer would hand over everything without stalling.
    constexpr size_t kSize = 64 << 10;
    constexpr size_t kCount = 640;
    // 16 MiB + 4 MiB. 640 × 64 KiB = 40 MiB is twice this, so a writer that is held back must
    // stall below it.
    constexpr size_t kBound = (size_t{16} << 20) + (size_t{4} << 20);

    {
        // The browser does not read: lines from the library stop being taken.
        Pusher library(server.Fd(), kCount, [](size_t i) { return Numbered(i, kSize) + "\n"; });
        // While nobody reads frames, at most kBound bytes may be taken. Reading all 640 frames in
        // order then shows none was lost or reordered.
        EXPECT_LE(library.WaitUntilStalled(), kBound);
        for (size_t i = 0; i < kCount; ++i) {
            const std::optional<std::string> frame = ReadFrame(60s);
            ASSERT_TRUE(frame) << i;
            ASSERT_EQ(*frame, Frame(Numbered(i, kSize))) << i;
        }
    }
    {
        // The library does not read: frames from the browser stop being taken.
        Pusher browser(in_, kCount, [](size_t i) { return Frame(Numbered(i, kSize)); });
        EXPECT_LE(browser.WaitUntilStalled(), kBound);
        for (size_t i = 0; i < kCount; ++i) {
            const std::optional<std::string> line = server.ReadLine(60s);
            ASSERT_TRUE(line) << i;
            ASSERT_EQ(*line, Numbered(i, kSize)) << i;
        }
    }
}

TEST_F(BridgehostTest, RefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server under another uid";
    // The peer credentials of a listening socket are taken at listen(): bind
    // as ourselves in our private directory, then listen as nobody.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        // The foreign server accepts and closes connections until it is killed.
        for (;;) {
            int peer = ::accept(fd, nullptr, nullptr);
            if (peer >= 0) ::close(peer);
        }
    }
    ::close(fd);
    Start();
    ASSERT_TRUE(WaitLog("waiting for browser automation pipe"));
    std::this_thread::sleep_for(1500ms);
    int status = 0;
    // A result of 0 means the child is still running, so the identity change and listen succeeded.
    EXPECT_EQ(::waitpid(server, &status, WNOHANG), 0) << "the foreign server did not start";
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    // The predicate is never true, so this just gathers any log written during the next 100 ms.
    ReadUntil(err_, log_, 100ms, [](const std::string&) { return false; });
    EXPECT_EQ(Count(log_, "connected to browser automation pipe"), 0u);
    // Each refused attempt keeps the program inside one outage, which is logged once.
    EXPECT_EQ(Count(log_, "waiting for browser automation pipe"), 1u);
}

}  // namespace
