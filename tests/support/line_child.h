// A child program whose standard output a test reads line by line: servers
// that announce their port, reference clients that print their results.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace orvex::test {

class LineChild {
public:
    // Starts `args` (program looked up in PATH) with standard output on a
    // pipe; standard error stays the test's. Throws std::runtime_error when
    // nothing could be started.
    explicit LineChild(const std::vector<std::string>& args);
    ~LineChild();  // terminates the child (its whole process group)
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    // The next line without its line feed; nullopt at end of output or when
    // `timeout` passes first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

private:
    ChildProcess child_;
    int out_fd_ = -1;
    std::string buffer_;
};

// Where the npm packages of the tests live (tests/node_modules).
std::string TestNodeModules();

// Whether `node` is on PATH and tests/node_modules holds `package`.
bool NodePackageAvailable(const std::string& package);

// The reference MCP server (@modelcontextprotocol/server-everything) started
// through tests/extensions/everything_server.mjs on 127.0.0.1.
class EverythingServer {
public:
    EverythingServer();  // throws std::runtime_error when it does not come up
    const std::string& Url() const { return url_; }  // "http://127.0.0.1:<port>/mcp"

private:
    LineChild process_;
    std::string url_;
};

}  // namespace orvex::test
