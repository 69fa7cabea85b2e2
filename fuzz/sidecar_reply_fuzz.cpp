// Reply lines of the plugin sidecar link as SidecarManager reads them: the
// bytes go through a real socket into SocketLineReader (the first input byte
// chooses the line cap), and each line read is parsed and decoded by
// decode_jsonrpc_response. Checks that the line reader loses and invents no
// byte, and that a decoded reply has the forms its header promises.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "extensions/sidecar_protocol.h"
#include "fuzz_support.h"
#include "platform/socket_io.h"

namespace {

using json = nlohmann::json;

// What the reply reader takes at most; the manager's own bound is 16 MiB,
// far above any fuzz input, so a small cap is drawn as well to reach the
// over-long path.
size_t LineCap(uint8_t choice) {
    return (choice & 0x80) != 0 ? size_t{16} << 20 : 1 + (choice & 0x3f);
}

void CheckDecoded(const std::string& line) {
    json reply;
    try {
        reply = orvex::ParsePeerJson(line);
    } catch (const json::exception&) {
        return;  // "Invalid sidecar response: " and the parse error
    }
    orvex::SidecarResponse response;
    try {
        response = orvex::decode_jsonrpc_response(reply);
    } catch (const json::type_error&) {
        // Only the three documented shapes are refused.
        bool explained = !reply.is_object();
        if (!explained && reply.contains("id")) explained = !reply["id"].is_number();
        if (!explained && reply.contains("error") && reply["error"].is_object() && reply["error"].contains("message")) {
            explained = !reply["error"]["message"].is_string();
        }
        if (!explained && reply.contains("id")) {
            // A number no request id can be: outside the 32-bit range.
            const json& id = reply["id"];
            explained = id.is_number_float() ? !(id.get<double>() > -2147483649.0 && id.get<double>() < 2147483648.0)
                        : id.is_number_unsigned() ? id.get<uint64_t>() > INT32_MAX
                                                  : id.get<int64_t>() < INT32_MIN || id.get<int64_t>() > INT32_MAX;
        }
        FUZZ_CHECK(explained);
        return;
    }
    FUZZ_CHECK(reply.is_object());
    if (!reply.contains("id")) {
        FUZZ_CHECK(response.id == 0);
    } else if (reply["id"].is_number_integer()) {
        FUZZ_CHECK(response.id == reply["id"].get<int64_t>());
    }
    if (reply.contains("error")) {
        const json& error = reply["error"];
        FUZZ_CHECK(!response.ok);
        FUZZ_CHECK(response.result.is_null());
        if (error.is_object() && error.contains("message")) {
            FUZZ_CHECK(response.error == error["message"].get_ref<const std::string&>());
        } else {
            FUZZ_CHECK(response.error == orvex::DumpJson(error));
        }
    } else {
        FUZZ_CHECK(response.ok);
        FUZZ_CHECK(response.error.empty());
        FUZZ_CHECK(response.result == (reply.contains("result") ? reply["result"] : json()));
        orvex::DumpJson(response.result);  // what a hook merges or the plugin list reads
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cap = LineCap(data[0]);
    // Within one socket buffer, so that the whole stream is written before
    // the first read.
    const std::string stream(orvex::fuzz::AsText(data + 1, std::min<size_t>(size - 1, 64 * 1024)));

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (!orvex::SendAll(fds[1], stream, std::chrono::steady_clock::now() + std::chrono::seconds(5))) std::abort();
    ::close(fds[1]);

    orvex::SocketLineReader reader;
    std::string seen;  // the lines read, with the line feeds that ended them
    for (;;) {
        std::string line;
        const orvex::LineEnd end =
            reader.ReadLine(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(5), cap, &line);
        FUZZ_CHECK(end != orvex::LineEnd::TimedOut);
        FUZZ_CHECK(line.size() <= cap + 1);
        FUZZ_CHECK(end != orvex::LineEnd::TooLong || line.size() == cap + 1);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        seen += line;
        if (end == orvex::LineEnd::LineFeed) seen += '\n';
        // The manager decodes whatever it read, cut or not, unless it read nothing.
        if (!line.empty()) CheckDecoded(line);
        if (end == orvex::LineEnd::Closed) break;
    }
    ::close(fds[0]);
    FUZZ_CHECK(seen == stream);
    return 0;
}
