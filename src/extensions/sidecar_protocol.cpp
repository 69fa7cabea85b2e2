// Encoding requests and decoding replies of the sidecar link.
#include "extensions/sidecar_protocol.h"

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
        // Anything but a number throws the reader's type error.
        response.id = id->second.get<int32_t>();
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
