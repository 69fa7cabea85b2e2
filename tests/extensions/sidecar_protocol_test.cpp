// The sidecar link's wire format: request lines and reply decoding.
#include <gtest/gtest.h>

#include "core/json_util.h"
#include "extensions/sidecar_protocol.h"

namespace orvex {
namespace {

using json = nlohmann::json;

TEST(SidecarProtocol, RequestLine) {
    EXPECT_EQ(DumpJson(encode_jsonrpc_request({"plugin.list", nullptr, 1})),
              R"({"id":1,"jsonrpc":"2.0","method":"plugin.list","params":null})");
    EXPECT_EQ(DumpJson(encode_jsonrpc_request({"plugin.hooks", {{"hookName", "h"}, {"event", {{"é", 1}}}}, 7})),
              "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"plugin.hooks\",\"params\":{\"event\":{\"\xC3\xA9\":1},"
              "\"hookName\":\"h\"}}");
}

// One row of the reply table. When throws is set, only reply and error matter, and error is
// matched as a substring of the exception text, not compared whole.
struct ReplyCase {
    const char* reply;
    bool ok;
    const char* error;   // the error text, or for a throw a fragment of the reader's message
    const char* result;  // on success
    int id;
    bool throws;
};

// Names each instance by its raw reply text in test output, so a failing row can be found without
// counting.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.reply; }

class ReplyDecoding : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyDecoding, Decode) {
    const ReplyCase& c = GetParam();
    // The reply is parsed before decoding, so the row whose text ends in \r passes only because
    // JSON treats CR as whitespace.
    const json reply = json::parse(c.reply);
    // The decoder must raise json::type_error for these rows. Any other exception type escapes the
    // catch and fails the test, and a decode that returns normally reaches FAIL.
    if (c.throws) {
        try {
            decode_jsonrpc_response(reply);
            FAIL() << "decoded " << c.reply;
        } catch (const json::type_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        return;
    }
    const SidecarResponse r = decode_jsonrpc_response(reply);
    EXPECT_EQ(r.ok, c.ok) << c.reply;
    EXPECT_EQ(r.error, c.error) << c.reply;
    // Result is compared as parsed JSON, so a row's "null" covers both an absent result member and
    // one holding null.
    EXPECT_EQ(r.result, json::parse(c.result)) << c.reply;
    EXPECT_EQ(r.id, c.id) << c.reply;
}

// A missing id decodes as 0 and a missing result as null. Any "error" member, even a null one,
// makes ok false. An error object with a string message yields that message; an error object
// without a message yields the whole object dumped, and an error that is not an object yields its
// dump. Ids must be integral values within int32: 2147483647.0 is accepted, while 4294967297 is
// rejected rather than wrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyDecoding,
    ::testing::Values(
        ReplyCase{R"({"jsonrpc":"2.0","id":1,"result":{"plugins":[]}})", true, "", R"({"plugins":[]})", 1, false},
        ReplyCase{R"({"id":2})", true, "", "null", 2, false},                 // missing result
        ReplyCase{R"({"result":[1]})", true, "", "[1]", 0, false},           // missing id
        ReplyCase{"{\"id\":3,\"result\":\"x\"}\r", true, "", R"("x")", 3, false},  // CR before the LF
        ReplyCase{R"({"jsonrpc":"2.0","id":1,"result":{},"error":null})", false, "null", "null", 1, false},
        ReplyCase{R"({"error":{"code":-32601}})", false, R"({"code":-32601})", "null", 0, false},
        ReplyCase{R"({"error":{"code":1,"message":"boom"}})", false, "boom", "null", 0, false},
        ReplyCase{R"({"error":"bad"})", false, R"("bad")", "null", 0, false},
        ReplyCase{R"({"id":"1","result":{}})", false, "type must be number", "null", 0, true},
        ReplyCase{R"({"id":null,"result":{}})", false, "type must be number", "null", 0, true},
        ReplyCase{R"([{"id":1}])", false, "incompatible ReferenceType", "null", 0, true},  // bare array
        ReplyCase{R"({"error":{"message":5}})", false, "type must be string", "null", 0, true},
        // Ids no request can have: a float beyond the 32-bit range is not
        // converted (undefined), a large integer does not wrap onto request 1.
        ReplyCase{R"({"id":1e300,"result":{}})", false, "number 1e+300 is out of range", "null", 0, true},
        ReplyCase{R"({"id":4294967297,"result":{}})", false, "number 4294967297 is out of range", "null", 0, true},
        ReplyCase{R"({"id":-2147483649,"result":{}})", false, "out of range", "null", 0, true},
        ReplyCase{R"({"id":-2147483648,"result":1})", true, "", "1", INT32_MIN, false},
        ReplyCase{R"({"id":2147483647.0,"result":1})", true, "", "1", INT32_MAX, false}));

}  // namespace
}  // namespace orvex
