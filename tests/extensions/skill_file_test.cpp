// SKILL.md / APP.md files and the list files: keys, precedence, failures,
// encodings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extensions/app_loader.h"
#include "extensions/skill_loader.h"
#include "support/capture_logger.h"
#include "support/child_capture.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::CaptureLogger;
using test::TempDir;
using test::WriteFile;


class SkillFileTest : public ::testing::Test {
protected:
    // Writes text to <dir>/<folder>/SKILL.md. The folder name is what an entry gets when its text
    // sets no name.
    fs::path Skill(const std::string& folder, const std::string& text) {
        fs::path path = dir_.path() / folder / "SKILL.md";
        WriteFile(path, text);
        return path;
    }
    // Always uses folder "s", so a defaulted name reads "s".
    SkillEntry Parse(const std::string& text) { return parse_skill_file(Skill("s", text), log_.logger()); }
    AppEntry ParseApp(const std::string& text) {
        fs::path path = dir_.path() / "a" / "APP.md";
        WriteFile(path, text);
        // Same as Parse for APP.md under folder "a", whose name is then the default.
        return parse_app_file(path, log_.logger());
    }

    TempDir dir_;
    CaptureLogger log_;
};

TEST_F(SkillFileTest, WithoutABlockEverythingDefaultsAndTheBodyIsTheWholeFile) {
    // Without a leading "---" block, the name comes from the folder and every other field stays
    // empty or false.
    const std::string no_block = "# Tool\nDo things.\n";
    SkillEntry entry = Parse(no_block);
    EXPECT_EQ(entry.name, "s");
    EXPECT_EQ(entry.body, no_block);
    EXPECT_EQ(entry.baseDir, dir_.path() / "s");
    EXPECT_TRUE(entry.description.empty());
    EXPECT_FALSE(entry.always);

    // The closing "---" has no line end after it, so it does not close the block. The whole text
    // becomes the body and the name defaults.
    const std::string unclosed = "---\nname: pdf\n---";
    entry = Parse(unclosed);
    EXPECT_EQ(entry.name, "s");
    EXPECT_EQ(entry.body, unclosed);

    // A blank line inside the block is allowed. Blank lines between the closing marker and the
    // body are dropped, but the body keeps its own trailing newline.
    entry = Parse("---\nname: pdf\n\n---\n\n\n# Heading\ntext\n");
    EXPECT_EQ(entry.name, "pdf");
    EXPECT_EQ(entry.body, "# Heading\ntext\n");
}

TEST_F(SkillFileTest, ByteOrderMarksAndLineEndsMadeWithIconv) {
    const std::string lf = "---\nname: pdf\ndescription: Fill forms – vite\nos: [win32]\n---\nBody ✓\n";
    std::string crlf;
    // Builds the CRLF twin of lf by expanding each \n, so both line-end styles run through the
    // same checks.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

    for (const std::string& text : {lf, crlf}) {
        const bool windows = text.find('\r') != std::string::npos;
        SCOPED_TRACE(windows ? "CRLF" : "LF");
        const fs::path source = dir_.path() / "source.txt";
        WriteFile(source, text);
        // Text with a leading U+FEFF, so encodings without an implicit mark get one.
        const fs::path marked = dir_.path() / "marked.txt";
        // With an explicit U+FEFF at the start, iconv writes a mark into the UTF-16LE, UTF-16BE,
        // UTF-32LE and UTF-32BE outputs as well.
        WriteFile(marked, "\xEF\xBB\xBF" + text);

        struct Variant {
            const char* label;
            std::vector<std::string> command;  // empty: UTF-8 with its mark
        };
        const Variant variants[] = {
            {"UTF-8 BOM", {}},
            {"UTF-16 (BOM, little-endian)", {"iconv", "-f", "UTF-8", "-t", "UTF-16LE", marked.string()}},
            {"UTF-16BE with BOM", {"iconv", "-f", "UTF-8", "-t", "UTF-16BE", marked.string()}},
            {"UTF-32LE with BOM", {"iconv", "-f", "UTF-8", "-t", "UTF-32LE", marked.string()}},
            {"UTF-32BE with BOM", {"iconv", "-f", "UTF-8", "-t", "UTF-32BE", marked.string()}},
        };
        for (const auto& v : variants) {
            SCOPED_TRACE(v.label);
            // The default variant is the UTF-8 mark followed by the text, with no conversion.
            std::string bytes = "\xEF\xBB\xBF" + text;
            if (!v.command.empty()) {
                // Needs an iconv executable on the path; the ASSERTs stop this variant if it
                // cannot start or fails.
                test::CapturedRun run = test::RunAndCapture(v.command);
                ASSERT_TRUE(run.started);
                ASSERT_EQ(run.exit_code, 0);
                bytes = run.output;
                ASSERT_NE(bytes.substr(0, 2), "--");  // really converted
            }
            // Every encoding must decode to the same fields. The non-ASCII dash, the check mark
            // and the one-item bracket list must all survive.
            SkillEntry entry = Parse(bytes);
            EXPECT_EQ(entry.name, "pdf");
            EXPECT_EQ(entry.description, "Fill forms – vite");
            EXPECT_EQ(entry.os, std::vector<std::string>{"win32"});
            // The body keeps the file's own line ends, so CRLF input yields a CRLF body.
            EXPECT_EQ(entry.body, windows ? "Body ✓\r\n" : "Body ✓\n");
        }
    }
}

TEST_F(SkillFileTest, ATypeErrorStopsReadingButKeepsWhatWasRead) {
    // "description: true" is a boolean where text is needed, so reading stops at that key. The
    // warning is logged once. The name read before it is kept, every later key is left unread, and
    // the body and baseDir are still filled in.
    SkillEntry entry = Parse(
        "---\nname: n\ndescription: true\nhomepage: h\ninstall:\n  - kind: brew\ncommands:\n  - name: c\n---\nbody");
    EXPECT_EQ(log_.Count("[warning] Failed to parse skill frontmatter: "), 1u);
    EXPECT_EQ(entry.name, "n");
    EXPECT_TRUE(entry.description.empty());
    EXPECT_TRUE(entry.homepage.empty());
    EXPECT_TRUE(entry.install.empty());
    EXPECT_TRUE(entry.commands.empty());
    EXPECT_EQ(entry.body, "body");
    EXPECT_EQ(entry.baseDir, dir_.path() / "s");
}

TEST_F(SkillFileTest, AlwaysTakesBooleansAndTheTextTrue) {
    // Only a YAML true or the quoted text "true" turns always on; "yes" does not.
    const std::pair<const char*, bool> cases[] = {
        {"always: yes", false}, {"always: true", true}, {"always: \"true\"", true}, {"always: false", false}};
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Parse(std::string("---\n") + line + "\n---\n").always, expected);
    }
    // A list is a type error.
    EXPECT_FALSE(Parse("---\nalways:\n  - x\n---\n").always);
    // The list case is logged as a front-matter parse failure, not silently ignored.
    EXPECT_TRUE(log_.Contains("Failed to parse skill frontmatter"));
}

TEST_F(SkillFileTest, TopLevelAndMetadataPrecedence) {
    // metadata.tessivar wins for primaryEnv, homepage, skillKey, always, os and requires.bins. The
    // top-level emoji wins over the metadata one. envs is preferred over env. The top-level
    // anyBins and requires.config are used, and the top-level bins is ignored because
    // requires.bins exists.
    SkillEntry entry = Parse(
        "---\n"
        "emoji: top-emoji\n"
        "homepage: top-home\n"
        "skillKey: top-key\n"
        "requires:\n"
        "  bins: [top-bin]\n"
        "  env: [E1]\n"
        "  envs: [E2, E3]\n"
        "  config: [~/cfg]\n"
        "anyBins: [a1]\n"
        "bins: [ignored-because-set]\n"
        "metadata:\n"
        "  tessivar:\n"
        "    emoji: meta-emoji\n"
        "    primaryEnv: META_ENV\n"
        "    homepage: meta-home\n"
        "    skillKey: meta-key\n"
        "    always: true\n"
        "    os: [linux]\n"
        "    requires:\n"
        "      bins: [meta-bin]\n"
        "---\n");
    EXPECT_EQ(entry.emoji, "top-emoji");
    EXPECT_EQ(entry.primaryEnv, "META_ENV");
    EXPECT_EQ(entry.homepage, "meta-home");
    EXPECT_EQ(entry.skillKey, "meta-key");
    EXPECT_TRUE(entry.always);
    EXPECT_EQ(entry.os, std::vector<std::string>{"linux"});
    EXPECT_EQ(entry.bins, std::vector<std::string>{"meta-bin"});
    EXPECT_EQ(entry.env, (std::vector<std::string>{"E2", "E3"}));
    EXPECT_EQ(entry.anyBins, std::vector<std::string>{"a1"});
    EXPECT_EQ(entry.config, std::vector<std::string>{"~/cfg"});

    // Metadata written as inline JSON is only text: nothing comes from it.
    entry = Parse("---\nmetadata: {\"tessivar\": {\"emoji\": \"x\"}}\nhomepage: h\n---\n");
    // Because metadata here is a flow mapping in quotes read as text, emoji stays empty while the
    // ordinary homepage key is still read.
    EXPECT_TRUE(entry.emoji.empty());
    EXPECT_EQ(entry.homepage, "h");
}

TEST_F(SkillFileTest, InstallSpecsFromListsAndObjects) {
    // In list form, each mapping item becomes one spec. Three of the four items survive, and the
    // last surviving one has stripComponents 0, not a failure.
    SkillEntry entry = Parse(
        "---\ninstall:\n"
        "  - kind: download\n"
        "    url: https://x\n"
        "    extract: true\n"
        "    stripComponents: 2\n"
        "    os: [linux]\n"
        "  - bins:\n"
        "    bins: [jq, gojq]\n"
        "  - plain text item\n"
        "  - kind: bad-strip\n"
        "    stripComponents: two\n"
        "---\n");
    ASSERT_EQ(entry.install.size(), 3u);
    EXPECT_EQ(entry.install[0].kind, "download");
    EXPECT_EQ(entry.install[0].url, "https://x");
    EXPECT_TRUE(entry.install[0].extract);
    EXPECT_EQ(entry.install[0].stripComponents, 2);
    EXPECT_EQ(entry.install[0].os, std::vector<std::string>{"linux"});
    // With no binary given, binary takes the first entry of bins.
    EXPECT_EQ(entry.install[1].binary, "jq");
    EXPECT_EQ(entry.install[1].bins, (std::vector<std::string>{"jq", "gojq"}));
    EXPECT_EQ(entry.install[2].stripComponents, 0);

    entry = Parse(
        "---\ninstall:\n  npm: some-package\n  brew:\n    formula: qpdf\n    binary: qpdf\n    bins: [qpdf]\n"
        "  apt:\n    - x\n---\n");
    ASSERT_EQ(entry.install.size(), 3u);
    EXPECT_EQ(entry.install[0].kind, "apt");
    EXPECT_TRUE(entry.install[0].formula.empty());
    EXPECT_EQ(entry.install[1].kind, "brew");
    EXPECT_EQ(entry.install[1].formula, "qpdf");
    EXPECT_EQ(entry.install[1].binary, "qpdf");
    EXPECT_EQ(entry.install[2].kind, "npm");
    EXPECT_EQ(entry.install[2].formula, "some-package");

    // The metadata's "install" is the source whenever present, whatever its type.
    entry = Parse("---\ninstall:\n  brew: jq\nmetadata:\n  tessivar:\n    install: none\n---\n");
    EXPECT_TRUE(entry.install.empty());
}

TEST_F(SkillFileTest, CommandsNeedANameAndDefaultToFreeform) {
    // The nameless command is dropped, leaving two. argMode defaults to "freeform" unless given.
    SkillEntry entry = Parse(
        "---\ncommands:\n  - name: run\n    toolName: Bash\n  - description: nameless\n  - name: x\n"
        "    argMode: raw\n---\n");
    ASSERT_EQ(entry.commands.size(), 2u);
    EXPECT_EQ(entry.commands[0].name, "run");
    EXPECT_EQ(entry.commands[0].toolName, "Bash");
    EXPECT_EQ(entry.commands[0].argMode, "freeform");
    EXPECT_EQ(entry.commands[1].argMode, "raw");

    // A top-level commands that is plain text yields nothing; the metadata list supplies the only
    // command.
    entry = Parse("---\ncommands: none\nmetadata:\n  tessivar:\n    commands:\n      - name: meta\n---\n");
    ASSERT_EQ(entry.commands.size(), 1u);
    EXPECT_EQ(entry.commands[0].name, "meta");
}

TEST_F(SkillFileTest, SubFoldersAreNamedOnlyWhenTheyAreFolders) {
    // A sub-folder path is recorded only when it is a directory. The regular file named "assets"
    // leaves assetsDir empty.
    fs::path file = Skill("tool", "x");
    fs::create_directories(file.parent_path() / "scripts");
    fs::create_directories(file.parent_path() / "references");
    WriteFile(file.parent_path() / "assets", "a file, not a folder");
    SkillEntry entry = parse_skill_file(file, log_.logger());
    EXPECT_EQ(entry.scriptsDir, (file.parent_path() / "scripts").string());
    EXPECT_EQ(entry.referencesDir, (file.parent_path() / "references").string());
    EXPECT_TRUE(entry.assetsDir.empty());
}

// Opening failures throw runtime_error whose text is a fixed prefix plus the full path. The app
// prefix says "app file" instead of "skill file".
TEST_F(SkillFileTest, AMissingFileThrowsItsOwnText) {
    const fs::path missing = dir_.path() / "nope" / "SKILL.md";
    try {
        parse_skill_file(missing, log_.logger());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open skill file: " + missing.string());
    }
    try {
        parse_app_file(dir_.path() / "APP.md", log_.logger());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open app file: " + (dir_.path() / "APP.md").string());
    }
}

TEST_F(SkillFileTest, AppFilesReadTheirFewKeys) {
    AppEntry entry = ParseApp("Just a body\n");
    EXPECT_EQ(entry.name, "a");
    EXPECT_EQ(entry.body, "Just a body\n");

    entry = ParseApp(
        "---\nname: Slides\ndescription: Decks\nappKey: slides\nskillKey: other\nalways: true\nos: [darwin]\n"
        "config:\n  - /etc\nemoji: x\n---\nbody");
    EXPECT_EQ(entry.name, "Slides");
    EXPECT_EQ(entry.description, "Decks");
    EXPECT_EQ(entry.skillKey, "slides");
    EXPECT_TRUE(entry.always);  // the text "true" in the app form
    EXPECT_TRUE(entry.os.empty());  // a bracketed list stays text there and is ignored
    EXPECT_EQ(entry.config, std::vector<std::string>{"/etc"});
    EXPECT_TRUE(entry.emoji.empty());
    EXPECT_EQ(entry.body, "body");

    // A list under always in the app form is not a parse failure: no warning is logged, and the
    // earlier skillKey is kept.
    EXPECT_EQ(ParseApp("---\nskillKey: k\nalways:\n  - x\n---\n").skillKey, "k");
    EXPECT_FALSE(log_.Contains("Failed to parse app frontmatter"));

    // A list where name needs text logs the app warning once. The name falls back to the folder,
    // and the later description is not read.
    entry = ParseApp("---\nname:\n  - a\ndescription: d\n---\n");
    EXPECT_EQ(log_.Count("[warning] Failed to parse app frontmatter: "), 1u);
    EXPECT_EQ(entry.name, "a");
    EXPECT_TRUE(entry.description.empty());
}

TEST_F(SkillFileTest, ListFilesReadStrictly) {
    const fs::path list = dir_.path() / "skills_list.json";
    std::vector<SkillListEntry> out;

    // A missing list file returns false and logs nothing.
    EXPECT_FALSE(read_skills_list(list, out, log_.logger()));
    EXPECT_TRUE(log_.Lines().empty());

    // A leading UTF-8 mark is accepted. Non-object items, empty objects and an empty id are
    // skipped. Unknown members are ignored, enabled defaults to true, and an item may carry both
    // id and name.
    WriteFile(list,
              "\xEF\xBB\xBF{\"version\": 2, \"skills\": [1, \"x\", {}, {\"id\": \"\"}, {\"id\": \"a\"},"
              " {\"name\": \"b\", \"enabled\": false, \"extra\": null}, {\"id\": \"c\", \"name\": \"C\"}]}");
    ASSERT_TRUE(read_skills_list(list, out, log_.logger()));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, "a");
    EXPECT_TRUE(out[0].enabled);
    EXPECT_EQ(out[1].name, "b");
    EXPECT_FALSE(out[1].enabled);
    EXPECT_EQ(out[2].name, "C");

    struct Bad {
        const char* text;
        const char* warning;
    };
    // A wrong top-level shape logs "Invalid ... format". A member of the wrong type, a trailing
    // comment, or a second value after the first logs "Failed to parse". Every case returns false.
    const Bad bad[] = {
        {R"({"skills": {"id": "a"}})", "[warning] Invalid skills list format in "},
        {R"({"other": []})", "[warning] Invalid skills list format in "},
        {R"([])", "[warning] Invalid skills list format in "},
        {R"({"skills": [{"id": 3}]})", "[warning] Failed to parse "},
        {R"({"skills": [{"name": null}]})", "[warning] Failed to parse "},
        {R"({"skills": [{"id": "a", "enabled": "yes"}]})", "[warning] Failed to parse "},
        {R"({"skills": []} // comment)", "[warning] Failed to parse "},
        {R"({"skills": []} {})", "[warning] Failed to parse "},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        // A fresh logger per case, so each count reflects only that case.
        CaptureLogger log;
        WriteFile(list, b.text);
        std::vector<SkillListEntry> entries;
        EXPECT_FALSE(read_skills_list(list, entries, log.logger()));
        EXPECT_EQ(log.Count(b.warning), 1u);
    }

    const fs::path apps = dir_.path() / "apps_list.json";
    // The apps reader uses only the "apps" member and ignores a malformed "skills". A file with
    // only "skills" is invalid for it, and the warning names the file.
    WriteFile(apps, R"({"apps": [{"id": "x"}], "skills": 5})");
    std::vector<SkillListEntry> app_entries;
    EXPECT_TRUE(read_apps_list(apps, app_entries, log_.logger()));
    EXPECT_EQ(app_entries.size(), 1u);
    WriteFile(apps, R"({"skills": []})");
    EXPECT_FALSE(read_apps_list(apps, app_entries, log_.logger()));
    EXPECT_TRUE(log_.Contains("[warning] Invalid apps list format in " + apps.string()));
}

}  // namespace
}  // namespace orvex
