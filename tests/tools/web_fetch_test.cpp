// WebFetch against real servers on 127.0.0.1 (cpp-httplib, and openssl
// s_server for a certificate that must be refused).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/child_capture.h"
#include "support/temp_dir.h"
#include "tools/file_tools_fixture.h"
#include "tools/html_to_text.h"
#include "tools/tool_registry.h"
#include "tools/web_fetch_tool.h"

namespace orvex {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test::error_of;

// A cpp-httplib server on 127.0.0.1 and a free port, run on its own thread.
class LocalServer {
public:
    // Takes ownership of the server, so a test can pass an httplib::SSLServer in place of the
    // default plain server. Routes are added through routes() before Start.
    explicit LocalServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {}
    // Stopping here joins the listener thread even when an assertion ends a test early. A
    // std::thread destroyed while still joinable terminates the process.
    ~LocalServer() { Stop(); }

    httplib::Server& routes() { return *server_; }
    // Binds loopback on a port the OS picks, runs listen_after_bind on its own thread, then polls
    // is_running every millisecond. A fetch made right after Start therefore finds the server
    // accepting. If binding fails, ASSERT_GT returns from Start before any thread is created.
    void Start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    // The flag is set first so a chunked provider such as /drip returns false and ends its stream;
    // server_->stop() can then finish and the join returns. A second call finds the thread already
    // joined and only sets the flag again.
    void Stop() {
        stopping = true;
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    // Stays 0 until Start has bound a port.
    int port() const { return port_; }
    // The host argument lets a test reach the same server under another name, such as "localhost",
    // to see how that name is judged.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }

    // Written by Stop on the test thread and read by handlers on server threads, hence atomic.
    std::atomic<bool> stopping{false};

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// Loopback targets are refused by default, as LoopbackNeedsTheTestSeam shows. Every fetch to the
// local server goes through these options.
WebFetchOptions local_options() {
    WebFetchOptions options;
    options.allow_loopback = true;
    return options;
}

ORVEX_THREADED_SUITE(WebFetchServerTest);
class WebFetchServerTest : public ::testing::Test {
protected:
    // All routes are registered before Start, so none is missing when the first request arrives.
    // Each route drives one behaviour of web_fetch.
    void SetUp() override {
        auto& r = server_.routes();
        r.Get("/html", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // Handlers run on server threads while the test reads these fields after fetch
                // returns, so both sides take mutex_.
                std::lock_guard<std::mutex> lock(mutex_);
                last_headers_ = req.headers;
            }
            // One body tests entity decoding, removal of script content, and collapse of four
            // newlines to two. The result is fixed in HtmlPageBecomesText.
            res.set_content("<p>a &amp;lt; b</p><script>x()</script>\n\n\n\nc", "text/html; charset=utf-8");
        });
        r.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            last_target_ = req.target;
            res.set_content("root", "text/plain");
        });
        r.Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            last_target_ = req.target;
            res.set_content("found", "text/plain");
        });
        r.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            // Keys arrive as b then a. The expected output lists "a" first with two-space
            // indentation, which is how nlohmann::json re-serialises a parsed object.
            res.set_content(R"({"b":[1,2],"a":"x"})", "application/json; charset=utf-8");
        });
        r.Get("/badjson", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{not json", "application/json");
        });
        r.Get("/text25", [](const httplib::Request&, httplib::Response& res) {
            // Twenty-five one-byte characters, a to y, for the maxChars cases.
            res.set_content("abcdefghijklmnopqrstuvwxy", "text/plain");
        });
        r.Get("/accents", [](const httplib::Request&, httplib::Response& res) {
            // Five bytes: "a" followed by two characters that each take two bytes in UTF-8.
            res.set_content("a\xC3\xA9\xC3\xA9", "text/plain; charset=utf-8");
        });
        r.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
            // The single byte E9 means é in windows-1252. After decoding it must show up as the
            // UTF-8 pair C3 A9.
            res.set_content("<p>caf\xE9</p>", "text/html; charset=windows-1252");
        });
        r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<h1>Not Found</h1>", "text/html");
        });
        // "r2" is relative and resolves against /r1 to /r2, which then redirects to /html by
        // absolute URL. That makes two hops with different status codes.
        r.Get("/r1", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("r2", 302); });
        r.Get("/r2", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server_.url("/html"), 301);
        });
        r.Get("/to-metadata", [](const httplib::Request&, httplib::Response& res) {
            // These redirects show that each redirect target is checked by the address guard
            // again, not only the first URL.
            res.set_redirect("http://169.254.169.254/latest/meta-data", 302);
        });
        r.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
            // The IPv4-mapped IPv6 spelling of a private address, with a port.
            res.set_redirect("http://[::ffff:10.0.0.1]:8080/", 307);
        });
        // Redirects to itself forever. The test expects the generic connection failure, so running
        // past the redirect limit surfaces that way.
        r.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
        r.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // 11 MiB, which is more than the 10485760-byte (10 MiB) body cap checked in
            // OversizeBodyIsCut.
            res.set_content(std::string(11 * 1024 * 1024, 'z'), "text/plain");
        });
        r.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
            // Sends one byte every 100 ms and never finishes by itself. It ends only when Stop
            // sets stopping or a write fails. The deadline and cancel tests rely on this.
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                if (server_.stopping) return false;
                std::this_thread::sleep_for(100ms);
                return sink.write("x", 1);
            });
        });
        server_.Start();
    }

    std::string fetch(const std::string& url, const json& extra = json::object(),
                      const WebFetchOptions& options = local_options()) {
        // The url key is set after copying extra, so it overrides any url given in extra.
        json params = extra;
        params["url"] = url;
        return web_fetch(context_, params, options);
    }
    json fetch_json(const std::string& url, const json& extra = json::object()) {
        // json::parse throws if web_fetch returns something other than JSON.
        return json::parse(fetch(url, extra));
    }

    LocalServer server_;
    ToolContext context_;
    std::mutex mutex_;
    httplib::Headers last_headers_;
    std::string last_target_;
};

// The whole result is compared as serialised JSON, so the field set must be exactly content,
// contentType and url. The headers recorded by the /html handler are then checked.
TEST_F(WebFetchServerTest, HtmlPageBecomesText) {
    const std::string url = server_.url("/html");
    const std::string raw = fetch(url);
    // "&amp;lt;" ends up as "<", while in the HtmlToText table "&amp;amp;" ends up as "&amp;". So
    // entities are not decoded in a single uniform pass. Four newlines shrink to two.
    const json expected{{"content", " a < b \n\nc"}, {"contentType", "text/html; charset=utf-8"}, {"url", url}};
    EXPECT_EQ(raw, expected.dump());
    std::lock_guard<std::mutex> lock(mutex_);
    const auto header = [&](const std::string& name) {
        const auto it = last_headers_.find(name);
        return it == last_headers_.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("Accept-Language"), "en-US,en;q=0.9");
    EXPECT_EQ(header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    // Only the tail of the User-Agent is fixed; the rest may change.
    EXPECT_NE(header("User-Agent").find("Chrome/122.0.0.0 Safari/537.36"), std::string::npos);
}

TEST_F(WebFetchServerTest, JsonIsReindentedUnlessItDoesNotParse) {
    EXPECT_EQ(fetch_json(server_.url("/json"))["content"], "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
    // A body that claims JSON but does not parse is returned byte for byte.
    EXPECT_EQ(fetch_json(server_.url("/badjson"))["content"], "{not json");
}

TEST_F(WebFetchServerTest, PathAndQuery) {
    // A URL with no path is sent with target "/". A bare query gets "/" put before it, as the
    // recorded "/?q=1" shows.
    EXPECT_EQ(fetch_json("http://127.0.0.1:" + std::to_string(server_.port()))["content"], "root");
    EXPECT_EQ(fetch_json("http://127.0.0.1:" + std::to_string(server_.port()) + "?q=1")["content"], "root");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(last_target_, "/?q=1");
    }
    // The space in the query is sent as %20, and the fragment is dropped before the request goes
    // out.
    EXPECT_EQ(fetch_json(server_.url("/search?q=a b&x=1#frag"))["content"], "found");
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(last_target_, "/search?q=a%20b&x=1");
}

TEST_F(WebFetchServerTest, StatusAndRedirects) {
    // A non-2xx status throws instead of returning the page body.
    EXPECT_EQ(error_of([&] { fetch(server_.url("/missing")); }), "web_fetch HTTP 404");
    const json final_page = fetch_json(server_.url("/r1"));
    EXPECT_EQ(final_page["content"], " a < b \n\nc");
    // The content comes from /html after two redirects, but the url field reports the URL that was
    // asked for.
    EXPECT_EQ(final_page["url"], server_.url("/r1"));
    // The guard error names the host of the redirect target, not of the local server that issued
    // the redirect.
    EXPECT_EQ(error_of([&] { fetch(server_.url("/to-metadata")); }), "SSRF guard: blocked host 169.254.169.254");
    EXPECT_EQ(error_of([&] { fetch(server_.url("/to-private")); }), "SSRF guard: blocked host [::ffff:10.0.0.1]:8080");
    const std::string authority = "127.0.0.1:" + std::to_string(server_.port());
    EXPECT_EQ(error_of([&] { fetch(server_.url("/loop")); }), "web_fetch: connection to " + authority + " failed");
}

TEST_F(WebFetchServerTest, LoopbackNeedsTheTestSeam) {
    const std::string authority = "127.0.0.1:" + std::to_string(server_.port());
    // Without local_options, both the literal loopback address and the name localhost are refused.
    // The message carries the port as written in the URL.
    EXPECT_EQ(error_of([&] { web_fetch(context_, json{{"url", server_.url("/html")}}); }),
              "SSRF guard: blocked host " + authority);
    EXPECT_EQ(error_of([&] { web_fetch(context_, json{{"url", server_.url("/html", "localhost")}}); }),
              "SSRF guard: blocked host localhost:" + std::to_string(server_.port()));
}

TEST_F(WebFetchServerTest, MaxCharsCutsOnWholeCharacters) {
    const std::string url = server_.url("/text25");
    // A numeric string is accepted like a number. Zero keeps only the marker. A negative value
    // keeps the whole text yet still appends the marker. A limit equal to the length, 25, adds no
    // marker.
    EXPECT_EQ(fetch_json(url, {{"maxChars", 10}})["content"], "abcdefghij\n\n[truncated at 10 chars]");
    EXPECT_EQ(fetch_json(url, {{"maxChars", "10"}})["content"], "abcdefghij\n\n[truncated at 10 chars]");
    EXPECT_EQ(fetch_json(url, {{"maxChars", 0}})["content"], "\n\n[truncated at 0 chars]");
    EXPECT_EQ(fetch_json(url, {{"maxChars", -5}})["content"], "abcdefghijklmnopqrstuvwxy\n\n[truncated at -5 chars]");
    EXPECT_EQ(fetch_json(url, {{"maxChars", 25}})["content"], "abcdefghijklmnopqrstuvwxy");
    // A cut inside a two-byte character falls back to the character's start.
    EXPECT_EQ(fetch_json(server_.url("/accents"), {{"maxChars", 2}})["content"], "a\n\n[truncated at 2 chars]");
    // maxChars 3 cuts at byte 3, which falls on the boundary after é, so "a" and é are kept. The
    // marker reports the requested 3, not the two characters kept.
    EXPECT_EQ(fetch_json(server_.url("/accents"), {{"maxChars", 3}})["content"],
              "a\xC3\xA9\n\n[truncated at 3 chars]");
    // A string that is not numeric is rejected with an error instead of being ignored.
    EXPECT_EQ(error_of([&] { fetch(url, {{"maxChars", "ten"}}); }),
              "Parameter 'maxChars' must be a number or numeric string");
}

// A page in the Windows code page (or ISO-8859-1) is read as such.
TEST_F(WebFetchServerTest, PageNotInUtf8IsDecoded) {
    const json page = fetch_json(server_.url("/latin1"));
    // The check uses find instead of equality because the <p> tags add whitespace around the text.
    EXPECT_NE(page["content"].get<std::string>().find("caf\xC3\xA9"), std::string::npos) << page.dump();
}

TEST_F(WebFetchServerTest, OversizeBodyIsCut) {
    // maxChars is set far above the body size, so only the body cap applies. The content is
    // exactly 10485760 bytes plus the body marker, and no maxChars marker appears.
    const json page = fetch_json(server_.url("/big"), {{"maxChars", 20000000}});
    const std::string content = page["content"];
    const std::string marker = "\n\n[body truncated at 10485760 bytes]";
    EXPECT_EQ(content.size(), 10485760 + marker.size());
    EXPECT_EQ(content.substr(content.size() - marker.size()), marker);
}

TEST_F(WebFetchServerTest, SlowDripMeetsTheDeadline) {
    WebFetchOptions options = local_options();
    // Bytes keep arriving every 100 ms, so it is the 800 ms deadline that ends the request. It
    // fails with the generic connection error.
    options.deadline = 800ms;
    const auto start = Clock::now();
    const std::string authority = "127.0.0.1:" + std::to_string(server_.port());
    EXPECT_EQ(error_of([&] { fetch(server_.url("/drip"), {}, options); }),
              "web_fetch: connection to " + authority + " failed");
    const auto elapsed = Clock::now() - start;
    // The lower bound shows the request did not end early. The upper bound leaves room for slow
    // machines.
    EXPECT_GE(elapsed, 800ms);
    EXPECT_LT(elapsed, 10s);
}

TEST_F(WebFetchServerTest, StopEndsTheRequest) {
    std::atomic<bool> stop{false};
    // web_fetch polls is_cancelled while the drip runs. After 300 ms the stopper flips it, which
    // gives the distinct "cancelled" error instead of a connection failure.
    context_.is_cancelled = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto start = Clock::now();
    EXPECT_EQ(error_of([&] { fetch(server_.url("/drip")); }), "web_fetch: cancelled");
    EXPECT_LT(Clock::now() - start, 10s);
    // Joined before stop and the lambda go out of scope, since the thread holds a reference to
    // stop.
    stopper.join();
}

// Every error here comes before any network access, so a default context is enough.
TEST(WebFetchTest, ArgumentErrors) {
    ToolContext context;
    EXPECT_EQ(error_of([&] { web_fetch(context, json::object()); }), "url is required");
    EXPECT_EQ(error_of([&] { web_fetch(context, json{{"url", ""}}); }), "url is required");
    for (const char* url : {"HTTP://example.com/", "ftp://example.com/", "example.com", "Https://a/"}) {
        EXPECT_EQ(error_of([&] { web_fetch(context, json{{"url", url}}); }),
                  "Only http:// and https:// URLs are supported")
            << url;
    }
    // A URL that is not a string fails inside nlohmann's typed access, so only "type_error" is
    // checked.
    EXPECT_NE(error_of([&] { web_fetch(context, json{{"url", 5}}); }).find("type_error"), std::string::npos);
}

ORVEX_THREADED_TEST(WebFetchTest, PrivateAndLocalAddressesAreRefusedInEveryForm);
TEST(WebFetchTest, PrivateAndLocalAddressesAreRefusedInEveryForm) {
    ToolContext context;
    // Covers loopback in shortened, decimal, hex and octal forms; unspecified addresses; private,
    // link-local, shared-address, multicast and broadcast ranges; IPv6 loopback, link-local,
    // unique-local and multicast; and IPv4 embedded through mapped, compatible, NAT64 and 6to4
    // forms.
    const char* const authorities[] = {
        "localhost:8080", "127.0.0.1", "127.1", "2130706433", "0x7f000001", "0177.0.0.1", "0x7f.0.0.1",
        "[::1]", "[::]", "0.0.0.0", "0", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.5",
        "169.254.169.254", "100.64.0.1", "224.0.0.1", "255.255.255.255", "[fe80::1]", "[fd12:3456::1]",
        "[ff02::1]", "[::ffff:127.0.0.1]", "[::ffff:192.168.1.1]", "[::127.0.0.1]", "[64:ff9b::a00:1]",
        "[2002:c0a8:101::1]", "user:secret@127.0.0.1",
    };
    for (const char* authority : authorities) {
        const std::string expected_host = std::string(authority).substr(std::string(authority).find('@') + 1);
        EXPECT_EQ(error_of([&] { web_fetch(context, json{{"url", std::string("http://") + authority + "/x"}}); }),
                  "SSRF guard: blocked host " + expected_host)
            << authority;
    }
    // User information is not the host; a name merely containing "10." is fine.
    for (const char* url : {"http://127.0.0.1@host.invalid/", "http://web10.host.invalid/"}) {
        // Names under .invalid never resolve, so a connection error (not an SSRF error) proves
        // that the guard let these URLs through.
        const std::string message = error_of([&] { web_fetch(context, json{{"url", url}}); });
        EXPECT_EQ(message.find("SSRF"), std::string::npos) << url;
        EXPECT_EQ(message.rfind("web_fetch: connection to ", 0), 0u) << url;
    }
}

// The host is lowercased, while authority keeps the original case and any port as written, even an
// empty one. IPv6 brackets are stripped from host but kept in authority. Default ports are 80 and
// 443. The fragment is dropped, and a bare query gets "/".
TEST(WebFetchTest, UrlParsing) {
    struct Case {
        const char* url;
        bool https;
        const char* host;
        int port;
        const char* target;
        const char* authority;
    };
    const Case cases[] = {
        {"http://example.com", false, "example.com", 80, "/", "example.com"},
        {"https://Example.COM/a/b?c=d#e", true, "example.com", 443, "/a/b?c=d", "Example.COM"},
        {"https://example.com:8443/x", true, "example.com", 8443, "/x", "example.com:8443"},
        {"http://u:p@example.com:8080", false, "example.com", 8080, "/", "example.com:8080"},
        {"http://[2001:db8::1]:81/p", false, "2001:db8::1", 81, "/p", "[2001:db8::1]:81"},
        {"http://[2001:db8::1]/", false, "2001:db8::1", 80, "/", "[2001:db8::1]"},
        {"http://example.com:/", false, "example.com", 80, "/", "example.com:"},
        {"http://example.com?q", false, "example.com", 80, "/?q", "example.com"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_fetch_url(c.url);
        ASSERT_TRUE(parsed.has_value()) << c.url;
        EXPECT_EQ(parsed->https, c.https) << c.url;
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
        EXPECT_EQ(parsed->target, c.target) << c.url;
        EXPECT_EQ(parsed->authority, c.authority) << c.url;
    }
    for (const char* bad : {"http://", "http://a:b:c/", "http://host:99999/", "http://[::1/", "http://[nothex]/",
                            "http://a b/", "http://:80/", "HTTP://a/"}) {
        EXPECT_FALSE(parse_fetch_url(bad).has_value()) << bad;
    }
}

TEST(HtmlToTextTest, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"<p>a &amp;lt; b</p><script>x()</script>\n\n\n\nc", " a < b \n\nc"},
        {"<style>p{}</style>t", " t"},
        {"<SCRIPT type=x>if (x<y) {}</script>still hidden</style>shown", " shown"},
        {"a<!-- c -->b<br/>c", "a b c"},
        {"&quot;q&quot; &#39;s&#39; x&nbsp;y &gt;", "\"q\" 's' x y >"},
        {"line\n   \tnext  \r\n  end", "line\nnext \nend"},
        {"<a href=\"http://x\">link</a> unclosed <b", " link unclosed "},
        {"&amp;amp;", "&amp;"},
        {"", ""},
    };
    // The table fixes exact spacing. Tags become one space, comments and <br/> likewise, text
    // inside script or style is hidden, spaces and tabs are squeezed, line-leading whitespace and
    // \r are dropped, and a trailing unclosed tag vanishes.
    for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

TEST(WebFetchRegistrationTest, Definition) {
    ToolRegistry registry(nullptr, "/tmp");
    RegisterWebTools(registry);
    // The lowercase query finds the tool registered as "WebFetch". maxChars is advertised as
    // integer even though numeric strings are accepted.
    const auto found = registry.FindTool("webfetch");
    ASSERT_TRUE(found.second.has_value());
    EXPECT_EQ(found.second->name, "WebFetch");
    EXPECT_EQ(found.second->description, "Fetch and extract readable content from a URL");
    EXPECT_EQ(found.second->parameters["required"], json::array({"url"}));
    EXPECT_EQ(found.second->parameters["properties"]["maxChars"]["type"], "integer");
}

// HTTPS: a server whose certificate the test trusts works on any port; one
// with an untrusted self-signed certificate is refused.
ORVEX_THREADED_SUITE(WebFetchTlsTest);
class WebFetchTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two unrelated self-signed certificates, both valid for localhost. Only "trusted" is ever
        // given to the client as a CA, so "stranger" matches the name but is unknown.
        make_certificate("trusted", "localhost");
        make_certificate("stranger", "localhost");
    }
    void make_certificate(const std::string& name, const std::string& cn) {
        const std::string base = (dir_.path() / name).string();
        // -nodes leaves the key unencrypted so servers load it without a passphrase. The
        // subjectAltName covers both localhost and 127.0.0.1.
        const auto run = test::RunAndCapture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                              base + ".key", "-out", base + ".pem", "-days", "2", "-subj",
                                              "/CN=" + cn, "-addext",
                                              "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        ASSERT_EQ(run.exit_code, 0) << "openssl req failed";
    }
    // Every certificate and key lives in the fixture's own temporary directory.
    std::string path(const std::string& file) const { return (dir_.path() / file).string(); }

    test::TempDir dir_;
};

int free_port() {
    // Binding to port 0 makes the kernel choose a free loopback port, which getsockname reads
    // back. The socket is closed before returning, so the port is free again only until someone
    // else takes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts_connections(int port) {
    // True when something is listening on that loopback port. Used to wait for the child server.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST_F(WebFetchTlsTest, TrustedCertificateOnACustomPort) {
    // The TLS server reuses LocalServer unchanged. The fetch succeeds on a non-standard port
    // because the client is given trusted.pem as its CA file.
    LocalServer server(std::make_unique<httplib::SSLServer>(path("trusted.pem").c_str(), path("trusted.key").c_str()));
    server.routes().Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<b>secure</b>", "text/html");
    });
    server.Start();
    WebFetchOptions options = local_options();
    options.ca_cert_file = path("trusted.pem");
    ToolContext context;
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/page";
    EXPECT_EQ(json::parse(web_fetch(context, json{{"url", url}}, options))["content"], " secure ");
}

TEST_F(WebFetchTlsTest, UntrustedSelfSignedCertificateIsRefused) {
    // The port was free a moment before the server binds it; a parallel
    // test may take it in between, and then this server exits: try another.
    int port = 0;
    ChildProcess server;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        const int candidate = free_port();
        SpawnOptions spawn;
        spawn.args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(candidate), "-cert",
                      path("stranger.pem"), "-key", path("stranger.key"), "-www", "-quiet"};
        spawn.stdout_fd = kDevNullFd;
        spawn.stderr_fd = kDevNullFd;
        server = SpawnChild(spawn);
        ASSERT_TRUE(server);
        const auto deadline = Clock::now() + 30s;
        // Waits until the child accepts connections, for at most 30 s. If the child exits, for
        // example because the port was taken, the wait ends early and the next attempt begins.
        while (server.IsAlive() && !accepts_connections(candidate) && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        // Both conditions are checked again because the wait may have ended for either reason.
        if (server.IsAlive() && accepts_connections(candidate)) port = candidate;
    }
    ASSERT_NE(port, 0) << "openssl s_server did not start";

    ToolContext context;
    const std::string authority = "localhost:" + std::to_string(port);
    // Runs once with the default trust store and once trusting only trusted.pem. The stranger
    // certificate fails both ways with the generic connection error, not a guard message.
    for (const WebFetchOptions& options : {local_options(), [&] {
                                               WebFetchOptions o = local_options();
                                               o.ca_cert_file = path("trusted.pem");
                                               return o;
                                           }()}) {
        EXPECT_EQ(error_of([&] { web_fetch(context, json{{"url", "https://" + authority + "/"}}, options); }),
                  "web_fetch: connection to " + authority + " failed");
    }
}

}  // namespace
}  // namespace orvex
