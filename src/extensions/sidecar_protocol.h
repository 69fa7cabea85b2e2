// The wire format of the sidecar link: newline-delimited JSON-RPC 2.0.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace orvex {

struct SidecarRequest {
    std::string method;
    nlohmann::json params;  // null when the caller has none
    int32_t id = 0;
};

// The decoded reply of one request, or the failure of the link.
struct SidecarResponse {
    int32_t id = 0;          // the reply's "id"; 0 when absent or on failure
    nlohmann::json result;   // null when absent or on failure
    std::string error;       // empty on success
    bool ok = false;
};

// {"id","jsonrpc":"2.0","method","params"}; written with DumpJson it is the
// request line (members in key order, non-ASCII as UTF-8).
nlohmann::json encode_jsonrpc_request(const SidecarRequest& request);

// Reads a parsed reply. An "error" member of any type (null included) makes
// a failed response: its "message" when it is an object with one, else the
// error's compact text. Otherwise the result is "result" (null when absent).
// Throws the JSON library's type error when the reply is not an object, its
// "id" is not a number or lies outside the 32-bit range, or an error's
// "message" is not a string.
SidecarResponse decode_jsonrpc_response(const nlohmann::json& reply);

}  // namespace orvex
