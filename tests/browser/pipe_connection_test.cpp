// The pipe module over real Unix sockets in a private temporary directory:
// line framing against a raw writer and against socat, timed receives,
// closing, binding over a served name and over a stale socket file, peers of
// another user, the line limit and the bounds on what waits either way.
#include "browser/pipe_connection.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/line_reader.h"
#include "browser/pipe_server.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "browser/browser_test_util.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int ThreadCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

ChildProcess Start(std::vector<std::string> args) {
    SpawnOptions options;
    options.args = std::move(args);
    return SpawnChild(options);
}

long Millis(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Collects the connections a server accepts.
class Accepted {
public:
    PipeServer::ConnectionCallback Callback() {
        return [this](std::shared_ptr<PipeConnection> conn) {
            std::lock_guard lock(mutex_);
            conns_.push_back(std::move(conn));
            cv_.notify_all();
        };
    }
    std::shared_ptr<PipeConnection> Next(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return taken_ < conns_.size(); })) return nullptr;
        return conns_[taken_++];
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return conns_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<PipeConnection>> conns_;
    size_t taken_ = 0;
};

class PipeTest : public ::testing::Test {
protected:
    fs::path Socket() const { return dir_.path() / "p.sock"; }

    std::unique_ptr<PipeServer> Serve() {
        auto server = std::make_unique<PipeServer>(Socket().string());
        std::string error;
        EXPECT_EQ(server->Listen(accepted_.Callback(), &error), PipeServer::kListening) << error;
        return server;
    }

    // Serves the pipe and connects a client to it.
    struct Connected {
        std::unique_ptr<PipeServer> server;
        std::shared_ptr<PipeConnection> client;
        std::shared_ptr<PipeConnection> accepted;  // the server's end
    };
    Connected Connect() {
        Connected pair{Serve(), PipeConnection::Create(), nullptr};
        EXPECT_TRUE(pair.client->Connect(Socket().string()));
        pair.accepted = accepted_.Next();
        return pair;
    }

    std::vector<std::string> Drain(PipeConnection& conn) {
        std::vector<std::string> lines;
        while (auto line = conn.Receive()) lines.push_back(*line);
        return lines;
    }

    test::TempDir dir_;
    Accepted accepted_;
};

TEST(LineFraming, TrimAndCutTable) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {{"abc\r\n"}, {"abc"}},
        {{"  \tx \t\r\n"}, {"x"}},
        {{"\r\nabc\n"}, {"", "abc"}},
        {{"one\ntwo\n"}, {"one", "two"}},
        {{"sp", "lit", "\n"}, {"split"}},
        {{"a\nb", "c\n", "trailing"}, {"a", "bc"}},
        {{"\t\r x\n"}, {"\r x"}},  // a leading CR stays
        {{" \t \r\n"}, {""}},
    };
    for (const Case& c : cases) {
        LineReader reader;
        std::deque<std::string> out;
        for (const std::string& piece : c.pieces) ASSERT_TRUE(reader.Append(piece.data(), piece.size(), out));
        EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), c.lines) << c.pieces.front();
    }
    EXPECT_EQ(TrimLine("\n\nx"), "\n\nx");
}

TEST(LineFraming, LimitCountsUnfinishedAndFinishedLines) {
    std::deque<std::string> out;
    LineReader reader(8);
    EXPECT_TRUE(reader.Append("12345678\n", 9, out));
    EXPECT_TRUE(reader.Append("1234", 4, out));
    EXPECT_FALSE(reader.Append("56789", 5, out));
    LineReader finished(8);
    EXPECT_FALSE(finished.Append("123456789\n", 10, out));
    EXPECT_EQ(out.size(), 1u);
}

ORVEX_THREADED_TEST(PipeTest, RawWriterFragmentsBecomeLinesAndTrailingBytesAreDropped);
TEST_F(PipeTest, RawWriterFragmentsBecomeLinesAndTrailingBytesAreDropped) {
    auto server = Serve();
    test::RawPeer writer(Socket());
    ASSERT_TRUE(writer.connected());
    auto conn = accepted_.Next();
    ASSERT_TRUE(conn);
    for (const char* piece : {"ab", "c\r\n  \t", "x \t\r", "\n\r\nabc\none\ntwo\n", "tail without end"}) {
        ASSERT_TRUE(writer.Write(piece));
        std::this_thread::sleep_for(15ms);  // separate reads on the other side
    }
    writer.Close();
    EXPECT_EQ(Drain(*conn), (std::vector<std::string>{"abc", "x", "", "abc", "one", "two"}));
}

ORVEX_THREADED_TEST(PipeTest, ClientAndAcceptedConnectionExchangeLinesBothWays);
TEST_F(PipeTest, ClientAndAcceptedConnectionExchangeLinesBothWays) {
    const auto [server, client, accepted] = Connect();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(client->Send("one"), SendResult::Queued);
    EXPECT_EQ(client->Send("two"), SendResult::Queued);
    EXPECT_EQ(accepted->Receive(), "one");
    EXPECT_EQ(accepted->Receive(), "two");
    EXPECT_EQ(accepted->Send("back"), SendResult::Queued);
    EXPECT_EQ(client->Receive(), "back");
    // Lines queued just before Close are still written.
    EXPECT_EQ(accepted->Send("last"), SendResult::Queued);
    accepted->Close();
    EXPECT_EQ(Drain(*client), (std::vector<std::string>{"last"}));
}

ORVEX_THREADED_TEST(PipeTest, ReceiveForTiming);
TEST_F(PipeTest, ReceiveForTiming) {
    auto server = Serve();
    test::RawPeer writer(Socket());
    auto conn = accepted_.Next();
    ASSERT_TRUE(conn);

    // Upper bounds are far above what a loaded machine adds and far below
    // the waits a wrong reading of the time would give.
    auto start = Clock::now();
    EXPECT_FALSE(conn->ReceiveFor(0));
    EXPECT_FALSE(conn->ReceiveFor(-5));
    EXPECT_LT(Millis(Clock::now() - start), 5000);

    // A line ends the wait when it arrives, long before the time runs out.
    start = Clock::now();
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        writer.Write("hello\n");
    });
    EXPECT_EQ(conn->ReceiveFor(60000), "hello");
    const long took = Millis(Clock::now() - start);
    later.join();
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 30000);

    start = Clock::now();
    EXPECT_FALSE(conn->ReceiveFor(500));
    EXPECT_GE(Millis(Clock::now() - start), 490);
    EXPECT_LT(Millis(Clock::now() - start), 10000);
    // A huge time neither overflows nor waits once the peer has gone.
    writer.Close();
    EXPECT_FALSE(conn->ReceiveFor(INT64_MAX));
}

ORVEX_THREADED_TEST(PipeTest, AnOwnerThatTakesNoLinesHoldsTheSenderBackAndNothingIsLost);
TEST_F(PipeTest, AnOwnerThatTakesNoLinesHoldsTheSenderBackAndNothingIsLost) {
    const auto [server, client, accepted] = Connect();
    ASSERT_TRUE(accepted);
    // The accepted end takes nothing: it stops reading, then what the client
    // sends waits, until sending is refused instead of growing.
    const std::string chunk(size_t{1} << 20, 'y');
    size_t queued = 0;
    SendResult last = SendResult::Queued;
    while (queued < 128 && (last = client->Send(std::to_string(queued) + ":" + chunk)) == SendResult::Queued) ++queued;
    EXPECT_EQ(last, SendResult::Full);
    EXPECT_LE(queued * chunk.size(),
              PipeConnection::kMaxUnreadBytes + PipeConnection::kMaxUnsentBytes + (size_t{4} << 20));

    // Once lines are taken the sender gets room again, and every line
    // arrives, in order.
    std::thread sender([&] {
        EXPECT_TRUE(client->WaitForRoom(chunk.size()));
        EXPECT_EQ(client->Send("after"), SendResult::Queued);
    });
    for (size_t i = 0; i < queued; ++i) {
        const std::optional<std::string> line = accepted->Receive();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->substr(0, line->find(':')), std::to_string(i));
        EXPECT_EQ(line->size(), std::to_string(i).size() + 1 + chunk.size());
    }
    EXPECT_EQ(accepted->Receive(), "after");
    sender.join();
}

ORVEX_THREADED_TEST(PipeTest, SendAfterCloseIsRefusedAndNothingIsWritten);
TEST_F(PipeTest, SendAfterCloseIsRefusedAndNothingIsWritten) {
    auto server = Serve();
    test::RawPeer peer(Socket());
    auto conn = accepted_.Next();
    ASSERT_TRUE(conn);
    conn->Close();
    conn->Close();
    EXPECT_EQ(conn->Send("late"), SendResult::Closed);
    EXPECT_FALSE(conn->Receive());
    EXPECT_TRUE(peer.WaitForEof());
    EXPECT_EQ(peer.ReadLine(100ms), std::nullopt);
}

ORVEX_THREADED_TEST(PipeTest, ConnectToAnUnservedNameFailsAndLeavesNoThread);
TEST_F(PipeTest, ConnectToAnUnservedNameFailsAndLeavesNoThread) {
    // ThreadSanitizer starts a helper thread with the first thread created.
    std::thread([] {}).join();
    const int before = ThreadCount();
    {
        auto conn = PipeConnection::Create();
        EXPECT_FALSE(conn->Connect(Socket().string()));
        EXPECT_EQ(conn->Send("x"), SendResult::Closed);
        EXPECT_FALSE(conn->Receive());
    }
    // The loop's thread is detached: it ends just after the connection let go.
    const auto deadline = Clock::now() + 60s;
    while (ThreadCount() != before && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ThreadCount(), before);
}

ORVEX_THREADED_TEST(PipeTest, ListenReportsANameServedByAnotherServer);
TEST_F(PipeTest, ListenReportsANameServedByAnotherServer) {
    auto first = Serve();
    PipeServer second(Socket().string());
    std::string error;
    EXPECT_EQ(second.Listen(nullptr, &error), PipeServer::kNameInUse);
    EXPECT_EQ(error, "address already in use");
    // The first server still serves.
    auto client = PipeConnection::Create();
    EXPECT_TRUE(client->Connect(Socket().string()));
}

TEST_F(PipeTest, ListenReportsANameServedByAnotherProcess) {
    ORVEX_REQUIRE_PROGRAM("socat");
    ChildProcess socat = Start({"socat", "UNIX-LISTEN:" + Socket().string() + ",fork", "SYSTEM:cat"});
    ASSERT_TRUE(socat);
    // Listening, not merely bound: a bound socket nobody listens on yet
    // refuses connections exactly like a stale one.
    ASSERT_TRUE(test::RawPeer(Socket()).connected());
    PipeServer server(Socket().string());
    std::string error;
    EXPECT_EQ(server.Listen(nullptr, &error), PipeServer::kNameInUse);
    EXPECT_EQ(error, "address already in use");
    socat.Terminate();
}

ORVEX_THREADED_TEST(PipeTest, BindsOverAStaleSocketFileAndRemovesItsOwnOnExit);
TEST_F(PipeTest, BindsOverAStaleSocketFileAndRemovesItsOwnOnExit) {
    {
        // A server that died without removing its socket file.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, Socket().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
        ASSERT_TRUE(fs::exists(Socket()));
    }
    {
        auto server = Serve();
        struct stat st {};
        ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto client = PipeConnection::Create();
        EXPECT_TRUE(client->Connect(Socket().string()));
        ASSERT_TRUE(accepted_.Next());
    }
    EXPECT_FALSE(fs::exists(Socket()));
    // A regular file in the way is not removed.
    std::ofstream(Socket()) << "not a socket";
    PipeServer blocked(Socket().string());
    std::string error;
    EXPECT_EQ(blocked.Listen(nullptr, &error), PipeServer::kFailed);
    EXPECT_TRUE(fs::exists(Socket()));
}

ORVEX_THREADED_TEST(PipeTest, AnOverlongLineDisconnectsThePeer);
TEST_F(PipeTest, AnOverlongLineDisconnectsThePeer) {
    auto server = Serve();
    test::RawPeer writer(Socket());
    auto conn = accepted_.Next();
    ASSERT_TRUE(conn);
    std::thread flood([&] {
        writer.Write("{\"ok\":1}\n");
        writer.Write(std::string(LineReader::kDefaultMaxLine + 1, 'x'));  // fails once we hang up
    });
    EXPECT_EQ(conn->Receive(), "{\"ok\":1}");
    EXPECT_FALSE(conn->Receive());
    EXPECT_TRUE(conn->LineLimitExceeded());
    flood.join();
}

ORVEX_THREADED_TEST(PipeTest, ALineJustUnderTheLimitArrivesWhole);
TEST_F(PipeTest, ALineJustUnderTheLimitArrivesWhole) {
    const auto [server, client, conn] = Connect();
    ASSERT_TRUE(conn);
    std::string big(LineReader::kDefaultMaxLine, 'y');
    big.front() = '"';
    EXPECT_EQ(client->Send(big), SendResult::Queued);
    auto line = conn->Receive();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), big.size());
    EXPECT_EQ(*line, big);
}

// socat as the outside peer: it frames nothing, so what it writes and
// receives is exactly the bytes on the socket.
ORVEX_THREADED_TEST(PipeTest, SocatAsClientAndAsServer);
TEST_F(PipeTest, SocatAsClientAndAsServer) {
    ORVEX_REQUIRE_PROGRAM("socat");
    const fs::path input = dir_.path() / "in.txt";
    std::ofstream(input) << "first\r\n  second \t\n\nthird";
    {
        auto server = Serve();
        ChildProcess socat = Start({"socat", "-u", "OPEN:" + input.string(), "UNIX-CONNECT:" + Socket().string()});
        ASSERT_TRUE(socat);
        auto conn = accepted_.Next();
        ASSERT_TRUE(conn);
        EXPECT_EQ(Drain(*conn), (std::vector<std::string>{"first", "second", ""}));
        EXPECT_TRUE(socat.Wait(5s));
    }
    const fs::path served = dir_.path() / "served.sock";
    const fs::path output = dir_.path() / "out.txt";
    ChildProcess socat = Start({"socat", "-u", "UNIX-LISTEN:" + served.string(), "CREATE:" + output.string()});
    ASSERT_TRUE(socat);
    auto client = PipeConnection::Create();
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
        if (fs::exists(served)) {
            connected = client->Connect(served.string());
            if (!connected) client = PipeConnection::Create();
        }
        if (!connected) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(connected);
    EXPECT_EQ(client->Send("{\"a\":1}"), SendResult::Queued);
    EXPECT_EQ(client->Send("two"), SendResult::Queued);
    client->Close();
    client.reset();
    EXPECT_TRUE(socat.Wait(5s));
    std::stringstream got;
    got << std::ifstream(output).rdbuf();
    EXPECT_EQ(got.str(), "{\"a\":1}\ntwo\n");
}

// Peers of another user. The private directory already keeps them out; the
// checks here are widened on purpose so the credential check is what refuses.
ORVEX_THREADED_SUITE(PipeForeignPeerTest);
class PipeForeignPeerTest : public PipeTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || FindProgram("setpriv").empty() || FindProgram("socat").empty()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") {
                FAIL() << "CI must run as root with setpriv and socat to test a peer of another user";
            }
            GTEST_SKIP() << "needs root, setpriv and socat";
        }
    }
    static std::vector<std::string> AsNobody(std::vector<std::string> args) {
        args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return args;
    }
};

TEST_F(PipeForeignPeerTest, AServerRefusesAClientOfAnotherUser) {
    auto server = Serve();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(Socket().c_str(), 0666), 0);
    const fs::path hello = dir_.path() / "hello.txt";
    std::ofstream(hello) << "{\"type\":\"tool_response\"}\n";
    ASSERT_EQ(::chmod(hello.c_str(), 0644), 0);
    ChildProcess foreign =
        Start(AsNobody({"socat", "-u", "OPEN:" + hello.string(), "UNIX-CONNECT:" + Socket().string()}));
    ASSERT_TRUE(foreign);
    // Its write may or may not beat our hang-up, so its exit code says nothing.
    EXPECT_TRUE(foreign.Wait(5s));
    // Our own user is still served.
    test::RawPeer own(Socket());
    auto conn = accepted_.Next();
    ASSERT_TRUE(conn);
    EXPECT_EQ(accepted_.Count(), 1u);
}

TEST_F(PipeForeignPeerTest, AClientRefusesAServerOfAnotherUser) {
    const fs::path foreign_dir = dir_.path() / "nobody";
    ASSERT_EQ(::mkdir(foreign_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign_dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    const fs::path socket = foreign_dir / "p.sock";
    ChildProcess foreign = Start(AsNobody({"socat", "UNIX-LISTEN:" + socket.string() + ",fork", "SYSTEM:cat"}));
    ASSERT_TRUE(foreign);
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket));
    test::RawPeer reachable(socket);
    ASSERT_TRUE(reachable.connected());  // root reaches it; our check must refuse
    auto conn = PipeConnection::Create();
    EXPECT_FALSE(conn->Connect(socket.string()));
    EXPECT_EQ(conn->Send("x"), SendResult::Closed);
    foreign.Terminate();
}

TEST(PipeSocketPath, PrivateDirectoriesOnly) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.Set(kPipeDirOverrideEnv, dir.path().string());
    EXPECT_EQ(PipeSocketPath("kelvaran-browser-connector"), dir.path() / "kelvaran-browser-connector.sock");
    EXPECT_EQ(PipeSocketPath("/abs/given.sock"), fs::path("/abs/given.sock"));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_THROW(PipeSocketPath("x"), std::runtime_error);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    EXPECT_THROW(PipeSocketPath(std::string(200, 'n')), std::runtime_error);
    EXPECT_THROW(PipeSocketPath("a/b"), std::runtime_error);

    // Without overrides: the runtime directory when private, else /tmp.
    env.Set(kPipeDirOverrideEnv, std::nullopt);
    env.Set("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(PipeSocketPath("n"), dir.path() / "n.sock");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
    const std::string name = "orvex-test-" + std::to_string(::getpid());
    const fs::path fallback = fs::path("/tmp") / (name + "-" + std::to_string(::geteuid()));
    EXPECT_EQ(PipeSocketPath(name), fallback / (name + ".sock"));
    std::string why;
    EXPECT_TRUE(IsPrivateDirectory(fallback, &why)) << why;
    // A directory there open to others is refused, not repaired.
    ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
    EXPECT_THROW(PipeSocketPath(name), std::runtime_error);
    fs::remove(fallback);
}

}  // namespace
}  // namespace orvex
