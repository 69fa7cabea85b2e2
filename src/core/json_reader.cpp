// The one reader of outside JSON: the library's tree builder with a nesting
// limit. Kept apart from the rest of json_util so that bridgehost, built from
// a handful of sources, can take it alone.
#include "core/json_util.h"

namespace orvex {

namespace {

// The library's own tree builder, with the nesting limit ParseJson applies.
class BoundedDomBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    explicit BoundedDomBuilder(json& result) : json_sax_dom_parser<json>(result, true) {}
    bool start_object(std::size_t size) {
        Enter();
        return json_sax_dom_parser<json>::start_object(size);
    }
    bool start_array(std::size_t size) {
        Enter();
        return json_sax_dom_parser<json>::start_array(size);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser<json>::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser<json>::end_array();
    }

private:
    void Enter() {
        if (++depth_ > kMaxJsonDepth) throw json::parse_error::create(101, 0, "JSON nested too deeply", nullptr);
    }
    int depth_ = 0;
};

}  // namespace

json ParseJson(std::string_view text) {
    json result;
    BoundedDomBuilder builder(result);
    json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true);
    return result;
}

json ParseFirstJsonValue(std::string_view text) {
    json result;
    BoundedDomBuilder builder(result);
    json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/false);
    return result;
}

}  // namespace orvex
