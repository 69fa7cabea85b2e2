// The check of the host's text: UTF-8 bytes, and in a JSON document no
// escape that names half a surrogate pair. The check agrees with the JSON
// reader on every document it passes.
#include <gtest/gtest.h>

#include <string>

#include "core/host_text.h"
#include "core/json_util.h"
#include "support/capture_logger.h"

namespace orvex {
namespace {

TEST(HostText, JsonEscapesMustNameWholeCharacters) {
    struct Case {
        std::string body;  // between the quotes of a JSON string
        bool utf8;
    };
    const Case cases[] = {
        {R"(caf\u00e9)", true},
        {R"(\ud83d\ude00)", true},
        {R"(\uD83D\uDE00 upper case)", true},
        {R"(\\ud800)", true},  // an escaped backslash, then letters
        {"caf\xc3\xa9", true},
        {R"(\ud800)", false},
        {R"(\udc00)", false},
        {R"(\ud800\u0041)", false},
        {R"(\ud800\\)", false},
        {R"(\\\ud800)", false},
        {R"(\ude00\ud83d)", false},
        {"caf\xe9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string document = R"({"k":")" + c.body + R"("})";
        EXPECT_EQ(IsUtf8JsonText(document), c.utf8);
        bool parses = true;
        try {
            ParseJson(document);
        } catch (const json::exception&) {
            parses = false;
        }
        EXPECT_EQ(parses, c.utf8);
    }
}

TEST(HostText, TheFirstBadTextIsNamedNeverShown) {
    test::CaptureLogger log;
    EXPECT_TRUE(HostTextsAreUtf8(log.logger(), {{"Name", "caf\xc3\xa9"}, {"Path", nullptr}}));
    EXPECT_FALSE(HostTextsAreUtf8(log.logger(), {{"Name", "ok"}, {"Path", "/tmp/caf\xe9"}, {"Model", "\x80"}}));
    EXPECT_FALSE(HostDocumentIsUtf8(log.logger(), "Document", R"({"k":"\udfff"})"));
    EXPECT_TRUE(HostDocumentIsUtf8(log.logger(), "Document", nullptr));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[error] SDK Error: Path is not valid UTF-8",
                                                     "[error] SDK Error: Document is not valid UTF-8"}));
    EXPECT_TRUE(HostTextsAreUtf8(nullptr, {{"Name", "x"}}));
    EXPECT_FALSE(HostTextsAreUtf8(nullptr, {{"Name", "\xff"}}));
}

}  // namespace
}  // namespace orvex
