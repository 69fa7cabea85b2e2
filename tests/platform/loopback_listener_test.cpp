// The loopback listener's ownership check and the socket line reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process.h"
#include "platform/loopback_listener.h"
#include "platform/socket_io.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
}

TEST(LoopbackListener, AcceptsOnlyTheOwnersSocket) {
    LoopbackListener listener;
    std::string error;
    ASSERT_TRUE(listener.Open(&error)) << error;
    ASSERT_GT(listener.Port(), 0);

    // A connection this process makes is not one of another process's sockets.
    SpawnOptions sleeper;
    sleeper.args = {"sleep", "60"};
    ChildProcess other = SpawnChild(sleeper);
    ASSERT_TRUE(other);
    const int mine = ConnectTo(listener.Port());
    // The give-up callback reads this vector, so AcceptFrom returns -1 as soon as the refusal
    // callback has pushed its first reason, and the 60 s deadline is only an upper bound.
    std::vector<std::string> refusals;
    // Ends with the refusal, however long the machine takes to get there.
    EXPECT_EQ(listener.AcceptFrom(other.Pid(), Clock::now() + 60s, [&] { return !refusals.empty(); },
                                  [&](const std::string& why) { refusals.push_back(why); }),
              -1);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find("not held by process"), std::string::npos) << refusals[0];
    char byte;
    EXPECT_EQ(::recv(mine, &byte, 1, 0), 0);  // closed by the listener
    ::close(mine);

    // The same kind of connection, checked against its real owner.
    const int again = ConnectTo(listener.Port());
    // Empty give-up and refusal callbacks mean the wait ends only on an accepted owner's
    // connection or the 5 s deadline, and a descriptor of 0 or more is the accepted one.
    const int accepted = listener.AcceptFrom(::getpid(), Clock::now() + 5s, {}, {});
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(PeerSocketOwnedBy(accepted, ::getpid(), nullptr));
    std::string why;
    EXPECT_FALSE(PeerSocketOwnedBy(accepted, other.Pid(), &why));
    EXPECT_FALSE(PeerSocketOwnedBy(accepted, 0, &why));  // fail closed
    ::close(accepted);
    ::close(again);
    other.Terminate();
}

// A give-up that answers true at once makes AcceptFrom return -1 without any connection arriving;
// after Close the listener reports port 0.
TEST(LoopbackListener, GiveUpEndsTheWait) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.Open(nullptr));
    EXPECT_EQ(listener.AcceptFrom(::getpid(), Clock::now() + 60s, [] { return true; }, {}), -1);
    listener.Close();
    EXPECT_EQ(listener.Port(), 0);
}

// A Unix socket pair: tests write on fds[1] and read on fds[0] through one SocketLineReader, which
// keeps bytes read past a line feed for its next call.
class LineReading : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override {
        CloseSocket(fds[0]);
        CloseSocket(fds[1]);
    }
    void Write(const std::string& text) { ASSERT_TRUE(SendAll(fds[1], text, Clock::now() + 5s)); }
    // Clears the line first, so each call shows only what that read produced; the cap defaults to
    // 1 MiB and the wait to 2 s.
    LineEnd Read(std::string* line, size_t cap = 1 << 20, std::chrono::milliseconds wait = 2s) {
        line->clear();
        return reader.ReadLine(fds[0], Clock::now() + wait, cap, line);
    }

    int fds[2] = {-1, -1};
    SocketLineReader reader;
};

// Trace: "first\nsec" gives "first" and keeps "sec"; "ond\n\nthird" then gives "second", an empty
// line, and "third" with TimedOut because no line feed follows within 100 ms.
TEST_F(LineReading, BytesAfterALineWaitForTheNextRead) {
    std::string line;
    Write("first\nsec");
    EXPECT_EQ(Read(&line), LineEnd::LineFeed);
    EXPECT_EQ(line, "first");
    Write("ond\n\nthird");
    EXPECT_EQ(Read(&line), LineEnd::LineFeed);
    EXPECT_EQ(line, "second");
    EXPECT_EQ(Read(&line), LineEnd::LineFeed);
    EXPECT_EQ(line, "");
    EXPECT_EQ(Read(&line, 1 << 20, 100ms), LineEnd::TimedOut);
    EXPECT_EQ(line, "third");
    // Setting -1 keeps TearDown from closing this descriptor a second time.
    CloseSocket(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(Read(&line), LineEnd::Closed);
    EXPECT_EQ(line, "");
}

// Ten bytes against a cap of 9: the reader stops at cap plus one and reports TooLong. The last
// read's cap of 4 fits "next" exactly, so the cap does not count the line feed.
TEST_F(LineReading, OverlongLineStopsOneBytePastTheCap) {
    std::string line;
    Write(std::string(10, 'x') + "\nnext\n");
    EXPECT_EQ(Read(&line, 9), LineEnd::TooLong);
    EXPECT_EQ(line.size(), 10u);
    // What followed stays unread, as on the socket: the line feed comes next.
    EXPECT_EQ(Read(&line), LineEnd::LineFeed);
    EXPECT_EQ(line, "");
    EXPECT_EQ(Read(&line, 4), LineEnd::LineFeed);
    EXPECT_EQ(line, "next");
}

TEST_F(LineReading, SendToAClosedPeerFailsWithoutKillingTheProcess) {
    CloseSocket(fds[0]);
    fds[0] = -1;
    EXPECT_FALSE(SendAll(fds[1], std::string(1 << 20, 'x'), Clock::now() + 1s));
}

}  // namespace
}  // namespace orvex
