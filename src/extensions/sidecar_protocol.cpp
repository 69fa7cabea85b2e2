// Encoding requests and decoding replies of the sidecar link.
#include "extensions/sidecar_protocol.h"

#include "core/json_util.h"

namespace orvex {

nlohmann::json encode_jsonrpc_request(const SidecarRequest& request) {
    return {{"id", request.id}, {"jsonrpc", "2.0"}, {"method", request.method}, {"params", request.params}};
}

SidecarResponse decode_jsonrpc_response(const nlohmann::json& reply) {
    using json = nlohmann::json;
    // get_ref throws the reader's type error for anything but an object.
    const auto& object = reply.get_ref<const json::object_t&>();
    SidecarResponse response;
    if (auto id = object.find("id"); id != object.end()) {
        // Anything but a number throws the reader's type error; so does a
        // number outside the 32-bit range, which no request id can be (the
        // library would wrap 4294967297 onto request 1).
        response.id = GetInt32(id->second);
    }
    if (auto error = object.find("error"); error != object.end()) {
        const json& value = error->second;
        auto message = value.is_object() ? value.find("message") : value.end();
        if (value.is_object() && message != value.end()) {
            response.error = message->get<std::string>();
        } else {
            response.error = value.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        response.ok = false;
        return response;
    }
    if (auto result = object.find("result"); result != object.end()) response.result = result->second;
    response.ok = true;
    return response;
}

}  // namespace orvex
