// End to end with a real browser: headless Chromium loads the test
// extension, which starts the built bridgehost through native messaging; a
// turn through the C interface calls browser tools whose answers come from a
// real tab showing a page served here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "browser/browser_messages.h"
#include "browser/browser_test_util.h"
#include "orvex_c.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "support/child_capture.h"
#include "support/scoped_env.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace chat = test::chat;

// The id Chromium derives from the "key" in the test extension's manifest.
constexpr const char* kExtensionId = "fmeibgkbnhbjioijeafhnjdcjpjoagpd";

constexpr const char* kPage =
    "<!doctype html><html><head><title>Orvex relay page</title></head>"
    "<body><h1>Relay check</h1><p>The harbour light is green.</p></body></html>";

// One fixed HTML page on 127.0.0.1, any path.
class PageServer {
public:
    // Binds a loopback socket with port zero (the value-initialised address), so the kernel picks
    // a free port, which getsockname then reads back; any failing step throws before the serving
    // thread exists.
    PageServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("page server cannot listen");
        port_ = ntohs(address.sin_port);
        // The thread starts only after fd_ and port_ are set, because Serve polls fd_ at once.
        thread_ = std::thread([this] { Serve(); });
    }
    // Serve sees stop_ within one 50 ms poll, and the join comes before close so the thread never
    // polls a closed descriptor.
    ~PageServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // The path is only for show: Serve ignores the request line, but the test compares the
    // navigate result against this exact URL.
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/relay.html"; }

private:
    // Handles one connection at a time: it reads until the blank line that ends the headers, 2 s
    // of silence, or the peer closing, then always sends kPage and closes, whatever was asked.
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout is what lets the loop check stop_ even when no browser connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{peer, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            const std::string body = kPage;
            // Content-Length comes from the body's size, and Connection: close tells the browser
            // not to reuse a socket that is closed right after the send.
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                         "Connection: close\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(peer, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(peer);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the test thread writes it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Returns the whole file as text; a file that cannot be opened yields an empty string, so callers
// polling a log or a vanished /proc entry see "not found" instead of an error.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Pids whose command line mentions `marker` (our own browser's unique
// user-data folder).
std::vector<int> ProcessesMentioning(const std::string& marker) {
    std::vector<int> pids;
    // Only all-digit entries of /proc are processes; the others are skipped by the check below.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // cmdline holds the arguments separated by NUL bytes; find still matches inside it because
        // std::string keeps embedded NULs, so "--user-data-dir=<marker>" matches in the browser
        // and every helper it starts with that flag.
        std::string cmdline = ReadText(entry.path() / "cmdline");
        if (cmdline.find(marker) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// This process's environment with the given variables set to new values.
std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> env;
    // Each inherited entry whose name matches a change is dropped, then every change is appended,
    // so each changed name appears exactly once; for example HOME=/root becomes HOME=<test
    // folder>/browser-home.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const auto& change) { return change.first == name; });
        if (!changed) env.push_back(text);
    }
    for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
    return env;
}

ORVEX_THREADED_SUITE(RealBrowser);
TEST(RealBrowser, TurnReadsARealPageThroughBridgehost) {
    ORVEX_REQUIRE_PROGRAM("chromium");
    test::TempDir dir;
    const auto user_data = dir.path() / "chromium-profile";
    const auto extension = dir.path() / "extension";
    std::filesystem::create_directories(user_data);
    std::filesystem::copy(ORVEX_TEST_EXTENSION_DIR, extension);

    // The manifest goes where this browser profile looks for user-level hosts.
    const test::CapturedRun install = test::RunAndCapture(
        {ORVEX_INSTALL_NATIVE_HOST, "--extension-id", kExtensionId, "--host", ORVEX_BRIDGEHOST, "--config-dir",
         user_data.string()});
    // The manifest must be installed before reading it and before the browser starts, since the
    // browser finds the host through it.
    ASSERT_EQ(install.exit_code, 0);
    const json manifest = json::parse(ReadText(user_data / "NativeMessagingHosts" / "com.orvex.bridgehost.json"));
    // Only the test extension's origin, with its trailing slash, may start the host.
    EXPECT_EQ(manifest["allowed_origins"], json::array({std::string("chrome-extension://") + kExtensionId + "/"}));

    test::ScopedEnv env;
    // The library serves its pipe here; bridgehost inherits this through the
    // browser.
    env.Set(kPipeDirOverrideEnv, dir.path().string());
    PageServer page;
    test::ScriptedLlmServer model;
    // Three replies are served in order: a navigate call, a page-text call on tab 1, then the
    // final answer; each tool result triggers the next model request.
    model.Enqueue(chat::StreamToolCalls(
        {{"c1", "DeferExecuteTool", {{"toolName", "browser_navigate"}, {"params", {{"url", page.Url()}, {"tabId", 1}}}}}}));
    model.Enqueue(chat::StreamToolCalls(
        {{"c2", "DeferExecuteTool", {{"toolName", "browser_get_page_text"}, {"params", {{"tabId", 1}}}}}}));
    model.Enqueue(chat::StreamText("The light is green."));

    orvex_context* ctx = orvex_init((dir.path() / "base").string().c_str(), nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    test::EventRecorder events;
    events.Install(ctx);
    test::ConfigureScriptedModels(ctx, model.BaseUrl(), {"m1"});
    const std::string session = test::CreateSession(ctx, "browser");

    // The browser's standard error, where bridgehost's log lines land too.
    const auto browser_log = dir.path() / "chromium.log";
    // The descriptor is close-on-exec in this process; the spawn hands it to the browser as stdout
    // and stderr, and the parent closes its copy right after.
    const int log_fd = ::open(browser_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    SpawnOptions options;
    // Everything the browser writes beside its profile (its singleton socket
    // folder in the temp directory, crash reports under ~/.config, caches)
    // goes into the test's folder too, and leaves with it.
    const auto browser_home = dir.path() / "browser-home";
    std::filesystem::create_directories(browser_home / "tmp");
    options.env = EnvironmentWith({{"HOME", browser_home.string()},
                                   {"TMPDIR", (browser_home / "tmp").string()},
                                   {"XDG_CONFIG_HOME", (browser_home / ".config").string()},
                                   {"XDG_CACHE_HOME", (browser_home / ".cache").string()}});
    // The extension flags load only the test extension; the user-data folder is both where the
    // host manifest was installed and the marker used to find leftover browser processes.
    options.args = {"chromium",
                    "--headless=new",
                    "--no-sandbox",
                    "--disable-gpu",
                    "--disable-quic",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--user-data-dir=" + user_data.string(),
                    "--load-extension=" + extension.string(),
                    "--disable-extensions-except=" + extension.string(),
                    "about:blank"};
    options.stdout_fd = log_fd;
    options.stderr_fd = log_fd;
    std::string error;
    ChildProcess browser = SpawnChild(options, &error);
    ::close(log_fd);
    ASSERT_TRUE(browser) << error;

    // Polls the log every 100 ms for up to 30 s for bridgehost's connection line; without it the
    // turn is not run and out keeps its defaults.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        connected = ReadText(browser_log).find("[browser_native_host] connected to browser automation pipe") !=
                    std::string::npos;
        if (!connected) std::this_thread::sleep_for(100ms);
    }
    test::TurnOutcome out;
    if (connected) {
        std::this_thread::sleep_for(1s);  // past the bridge's hello window: taken as the native host
        out = test::ProcessMessage(ctx, session, "what colour is the light?", "openai/m1");
    }

    // Teardown comes before any ASSERT so a failed check cannot leave the browser running;
    // survivors still carrying the profile path are killed, and after 200 ms none may remain.
    browser.Terminate(2s);
    for (int pid : ProcessesMentioning(user_data.string())) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(ProcessesMentioning(user_data.string()).empty()) << "a browser process survived";

    // The log is printed on failure because it holds both the browser's and bridgehost's output.
    ASSERT_TRUE(connected) << "bridgehost never reached the pipe; browser log:\n" << ReadText(browser_log);
    EXPECT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.status, "complete");
    EXPECT_EQ(out.text, "The light is green.");
    std::vector<json> results;
    // Tool results are taken in event order: the navigate answer first, then the page text.
    for (const auto& e : events.Events())
        if (e.type == "agent.tool_result") results.push_back(e.data["content"]);
    ASSERT_EQ(results.size(), 2u) << ReadText(browser_log);
    // The title in this string comes from kPage, showing the real tab loaded the served page.
    EXPECT_EQ(results[0], "Navigated to " + page.Url() + " (title: Orvex relay page)");
    EXPECT_NE(results[1].dump().find("The harbour light is green."), std::string::npos) << results[1];
    // One request starts the turn and one follows each of the two tool results; the third carrying
    // the page text shows the tool result reached the model.
    ASSERT_EQ(model.RequestCount(), 3u);
    EXPECT_NE(model.Requests()[2].body.find("The harbour light is green."), std::string::npos);
    EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
}

}  // namespace
}  // namespace orvex
