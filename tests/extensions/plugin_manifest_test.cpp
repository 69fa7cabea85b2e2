// Plugin manifests: what is accepted, what each field becomes, and the
// failure texts discovery logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "extensions/plugin_manifest.h"
#include "platform/file.h"
#include "support/fifo_release.h"
#include "support/hostile_documents.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One table row: the manifest file's bytes and a substring the thrown message must contain; an
// empty error means the text must be accepted.
struct ManifestCase {
    const char* text;
    const char* error;  // empty: accepted
};

// Names each row in test output by its text, with a placeholder for the empty row so its name is
// not blank.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << (*c.text ? c.text : "(empty file)"); }

class ManifestTexts : public ::testing::TestWithParam<ManifestCase> {};

// Binary mode writes the text byte for byte; an accepted row must not throw, a rejected one must
// throw a message containing its error.
TEST_P(ManifestTexts, AcceptsOrRejects) {
    const ManifestCase& c = GetParam();
    test::TempDir dir;
    const fs::path path = dir.path() / "orvex.plugin.json";
    std::ofstream(path, std::ios::binary) << c.text;
    if (*c.error == '\0') {
        EXPECT_NO_THROW(ReadPluginManifest(path));
        return;
    }
    try {
        ReadPluginManifest(path);
        // FAIL returns from the test here, so the catch below only ever sees an exception from
        // ReadPluginManifest.
        FAIL() << "accepted " << c.text;
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
}

// A non-string id counts as missing, as does a top-level array; a wrongly typed name, version or
// uiHints member fails with a type error, while configSchema 5 and skills "x" still pass.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestTexts,
    ::testing::Values(ManifestCase{R"({"id": "p"})", ""},
                      ManifestCase{R"({"id": ""})", ""},  // an empty id is still an id
                      ManifestCase{R"({"id": "p"} {"id": "q"})", ""},  // only the first value is read
                      ManifestCase{R"({"id": "p", "configSchema": 5, "skills": "x"})", ""},
                      ManifestCase{R"({"id": 7})", "Plugin manifest missing required field: id"},
                      ManifestCase{R"({"name": "p"})", "Plugin manifest missing required field: id"},
                      ManifestCase{R"(["p"])", "Plugin manifest missing required field: id"},
                      ManifestCase{R"({"id": "p", "name": 3})", "type must be string"},
                      ManifestCase{R"({"id": "p", "version": null})", "type must be string"},
                      ManifestCase{R"({"id": "p", "uiHints": {"region": "eu"}})", "type must be object"},
                      ManifestCase{R"({"id": "p", "uiHints": {"r": {"advanced": "yes"}}})", "type must be boolean"},
                      ManifestCase{R"({"id": "p", "uiHints": {"r": {"label": 1}}})", "type must be string"},
                      ManifestCase{"", "Invalid JSON in "},
                      ManifestCase{"{\"id\": \"p\"", "Invalid JSON in "}));

// Name falls back to the id and configSchema to an empty object; list fields drop non-string items
// (channels a, 1, b gives a, b; tags net, 2 gives net), and skills given as a string is ignored
// rather than rejected.
TEST(PluginManifest, FieldsAndDefaults) {
    const PluginManifest minimal = ParsePluginManifest(json::parse(R"({"id": "p"})"));
    EXPECT_EQ(minimal.name, "p");
    EXPECT_EQ(minimal.description, "");
    EXPECT_EQ(minimal.version, "");
    EXPECT_EQ(minimal.kind, "");
    EXPECT_TRUE(minimal.channels.empty());
    EXPECT_EQ(minimal.config_schema, json::object());
    EXPECT_TRUE(minimal.ui_hints.empty());

    const PluginManifest full = ParsePluginManifest(json::parse(R"({
        "id": "p", "name": "Pee", "description": "d", "version": "1.2", "kind": "memory",
        "channels": ["a", 1, "b"], "providers": ["x"], "skills": "ignored",
        "configSchema": {"type": "object"},
        "uiHints": {"region": {"advanced": true, "tags": ["net", 2], "label": "Region"}}})"));
    EXPECT_EQ(full.name, "Pee");
    EXPECT_EQ(full.kind, "memory");
    EXPECT_EQ(full.channels, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full.providers, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(full.skills.empty());
    EXPECT_EQ(full.config_schema, json::parse(R"({"type": "object"})"));
    ASSERT_EQ(full.ui_hints.count("region"), 1u);
    const PluginUiHint& hint = full.ui_hints.at("region");
    EXPECT_TRUE(hint.advanced);
    EXPECT_FALSE(hint.sensitive);
    EXPECT_EQ(hint.label, "Region");
    EXPECT_EQ(hint.tags, (std::vector<std::string>{"net"}));
}

// Each hostile document must fail: those that parse as JSON with the missing-id message, the rest
// with the invalid-JSON message naming the path.
TEST(PluginManifest, HostileDocumentsFailAsMalformedOrMisshapenManifests) {
    test::TempDir dir;
    const fs::path path = dir.path() / "orvex.plugin.json";
    for (const test::HostileDocument& doc : test::HostileDocuments()) {
        SCOPED_TRACE(doc.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << doc.text;
        try {
            ReadPluginManifest(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string expected = doc.parses ? "Plugin manifest missing required field: id"
                                                    : "Invalid JSON in " + path.string() + ": ";
            // rfind with start position 0 can only match at the beginning, so this is a prefix
            // check.
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
    }
}

ORVEX_THREADED_TEST(PluginManifest, UnreadableFileNamesThePath);
// A missing file, a directory, a FIFO and a file past kMaxDocumentFileBytes must all give the same
// message naming the path.
TEST(PluginManifest, UnreadableFileNamesThePath) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = dir.path() / "huge.json";
    std::ofstream(huge) << "{\"id\":\"p\"}";
    fs::resize_file(huge, kMaxDocumentFileBytes + 1);  // sparse: costs no disk
    for (const fs::path& path : {dir.path() / "missing.json", dir.path(), fifo, huge}) {
        SCOPED_TRACE(path);
        // The 20 second limit turns a read stuck waiting on the FIFO into a test failure instead
        // of a hung run.
        const bool finished = test::FinishesWithin(std::chrono::seconds(20), {fifo}, [&] {
            try {
                ReadPluginManifest(path);
                ADD_FAILURE() << "read";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Cannot open plugin manifest: " + path.string());
            }
        });
        EXPECT_TRUE(finished) << "waited on the FIFO";
    }
}

}  // namespace
}  // namespace orvex
