// The older library's configuration document: ${NAME} substitution of texts
// and of whole documents, then the reader that fills RuntimeConfig. The
// input is taken as a text to substitute and, when it parses, as a document.
// A document may be wrongly typed anywhere; only the JSON library's type
// error may come out of the reader. Substitution is checked against PCRE2
// running the reference pattern \$\{([^}]+)\}.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "fuzz_support.h"
#include "legacy/runtime_config.h"

namespace {

using json = nlohmann::json;

// Variables the seeds refer to: a plain value, an empty one, and one that is
// itself a reference (inserted values are not searched again).
void SetVariables() {
    static const bool done = [] {
        ::setenv("ORVEX_FUZZ_KEY", "sk-test-123", 1);
        ::setenv("ORVEX_FUZZ_EMPTY", "", 1);
        ::setenv("ORVEX_FUZZ_REF", "${ORVEX_FUZZ_KEY}", 1);
        ::setenv("ORVEX_FUZZ_BRACE", "}{", 1);
        return true;
    }();
    (void)done;
}

// The substitution as the reference pattern defines it.
std::string ReferenceSubstitution(const std::string& text) {
    static pcre2_code* const code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* made = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("\\$\\{([^}]+)\\}"), PCRE2_ZERO_TERMINATED, 0,
                                         &error, &offset, nullptr);
        if (made == nullptr) std::abort();
        return made;
    }();
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    std::string out;
    size_t at = 0;
    while (at <= text.size() &&
           pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, match, nullptr) > 0) {
        const PCRE2_SIZE* span = pcre2_get_ovector_pointer(match);
        out.append(text, at, span[0] - at);
        const std::string name = text.substr(span[2], span[3] - span[2]);
        // A name holding a NUL byte names no variable.
        if (name.find('\0') == std::string::npos) {
            if (const char* value = std::getenv(name.c_str())) out += value;
        }
        at = span[1];
    }
    out.append(text, std::min(at, text.size()), std::string::npos);
    pcre2_match_data_free(match);
    return out;
}

// `after` is `before` with every string value substituted and nothing else
// changed: same types, same member names, same order.
void CheckSubstituted(const json& before, const json& after) {
    FUZZ_CHECK(before.type() == after.type());
    if (before.is_object()) {
        FUZZ_CHECK(before.size() == after.size());
        auto a = after.begin();
        for (auto b = before.begin(); b != before.end(); ++b, ++a) {
            FUZZ_CHECK(b.key() == a.key());
            CheckSubstituted(b.value(), a.value());
        }
    } else if (before.is_array()) {
        FUZZ_CHECK(before.size() == after.size());
        for (size_t i = 0; i < before.size(); ++i) CheckSubstituted(before[i], after[i]);
    } else if (before.is_string()) {
        const std::string& text = before.get_ref<const std::string&>();
        FUZZ_CHECK(after.get_ref<const std::string&>() == orvex::legacy::substitute_env_vars(text));
    } else {
        FUZZ_CHECK(before == after);
    }
}

void ReadDocument(const json& document) {
    try {
        const orvex::legacy::RuntimeConfig config = orvex::legacy::read_config_document(document);
        orvex::DumpJson(config.plugins);
        FUZZ_CHECK(config.plugins.is_null() || config.plugins.is_object());
        FUZZ_CHECK(config.browser.is_null() || config.browser.is_object());
        FUZZ_CHECK(config.queue.is_null() || config.queue.is_object());
        FUZZ_CHECK(config.exec.is_null() || config.exec.is_object());
        for (const auto& [name, alias] : config.modelAliases) {
            FUZZ_CHECK(alias.params.is_null() || alias.params.is_object());
        }
        if (!config.skills.path.empty()) FUZZ_CHECK(!config.skills.extraDirs.empty());
    } catch (const json::type_error&) {
        // A wrongly typed value in a section that is taken apart.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetVariables();
    const std::string text(orvex::fuzz::AsText(data, size));

    const std::string substituted = orvex::legacy::substitute_env_vars(text);
    if (text.find("${") == std::string::npos) FUZZ_CHECK(substituted == text);
    FUZZ_CHECK(substituted == ReferenceSubstitution(text));

    const json document = orvex::ParseJsonOrDiscarded(text);
    if (document.is_discarded()) return 0;
    json copy = document;
    orvex::legacy::apply_env_substitution(copy);
    CheckSubstituted(document, copy);
    ReadDocument(document);
    ReadDocument(copy);
    try {
        orvex::legacy::load_config_document(document);
    } catch (const json::type_error&) {
    }
    return 0;
}
