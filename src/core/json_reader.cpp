// The one reader of outside JSON: the library's tree builder with a nesting
// limit. Kept apart from the rest of json_util so that bridgehost, built from
// a handful of sources, can take it alone.
#include "core/json_util.h"

namespace orvex {

namespace {

// The library's own tree builder with the nesting limit: any value (a member
// name too) inside kMaxJsonDepth open containers is refused. CompactJsonText
// draws the same line, so the two agree on every document.
class BoundedDomBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    explicit BoundedDomBuilder(json& result) : Base(result, true) {}

    bool null() { return Check() && Base::null(); }
    bool boolean(bool value) { return Check() && Base::boolean(value); }
    bool number_integer(json::number_integer_t value) { return Check() && Base::number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return Check() && Base::number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return Check() && Base::number_float(value, text);
    }
    bool string(json::string_t& value) { return Check() && Base::string(value); }
    bool binary(json::binary_t& value) { return Check() && Base::binary(value); }
    bool key(json::string_t& value) { return Check() && Base::key(value); }
    bool start_object(std::size_t size) {
        Check();
        ++depth_;
        return Base::start_object(size);
    }
    bool start_array(std::size_t size) {
        Check();
        ++depth_;
        return Base::start_array(size);
    }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

private:
    bool Check() const {
        if (depth_ >= kMaxJsonDepth) throw json::parse_error::create(101, 0, "JSON nested too deeply", nullptr);
        return true;
    }
    int depth_ = 0;  // containers open around the next value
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
