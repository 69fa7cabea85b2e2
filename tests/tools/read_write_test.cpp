// Read and Write tools.
#include <sys/stat.h>

#include "file_tools_fixture.h"
#include "support/child_capture.h"
#include "support/node_runtime.h"
#include "tools/file_access.h"
#include "tools/file_tools.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;

class ReadWriteTest : public test::FileToolsTest {
protected:
    void SetUp() override {
        make_file("crlf.txt", "one\r\ntwo\r\n");
        make_file("bom.txt", "\xEF\xBB\xBFhello\n");
        make_file("bom2.txt", "\xEF\xBB\xBF\xEF\xBB\xBFhello");
        make_file("five.txt", "l1\nl2\nl3\nl4\nl5\n");
        make_file("utf8.txt", "h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC\n");  // "héllo wörld €"
        make_file("nul.txt", std::string("a\0b\nc", 5));
        make_file("utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
        make_file("empty.txt", "");
        make_file("dir/inner.txt", "inner");
        fs::create_directory_symlink(root() / "dir", root() / "dirlink");
        ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
        make_file("run.sh", "#!/bin/sh\necho hi\n");
        fs::permissions(root() / "run.sh", fs::perms::owner_all);
    }
    std::string read(json params) { return RunReadTool(context, params); }
    json read_page(json params) { return parse(read(std::move(params))); }
    std::string write(json params) { return RunWriteTool(context, params); }
};

TEST_F(ReadWriteTest, PlainReadKeepsCarriageReturnsAndDropsOneBom) {
    EXPECT_EQ(read({{"path", at("crlf.txt")}}), "one\r\ntwo\r\n");
    EXPECT_EQ(read({{"path", at("bom.txt")}}), "hello\n");
    EXPECT_EQ(read({{"path", at("bom2.txt")}}), "\xEF\xBB\xBFhello");
    EXPECT_EQ(read({{"path", at("nul.txt")}}), std::string("a\0b\nc", 5));
    EXPECT_EQ(read({{"path", at("dirlink/inner.txt")}}), "inner");
    EXPECT_EQ(read({{"path", at("empty.txt")}}), "");
    {
        test::ScopedCwd cwd(root() / "dir");
        context.workspace_dir = at(".");
        EXPECT_EQ(read({{"path", "inner.txt"}}), "inner");
    }
}

TEST_F(ReadWriteTest, ReadFailures) {
    EXPECT_EQ(error_of([&] { read(json::object()); }), "Missing required parameter: path");
    EXPECT_EQ(error_of([&] { read(json::array()); }), "Missing required parameter: path");
    EXPECT_EQ(error_of([&] { read({{"path", at("nope.txt")}}); }), "File not found: " + at("nope.txt"));
    EXPECT_EQ(error_of([&] { read({{"path", ""}}); }), "File not found: ");
    EXPECT_EQ(error_of([&] { read({{"path", at("dir")}}); }), "Failed to open: " + at("dir"));
    EXPECT_EQ(error_of([&] { read({{"path", at("fifo")}}); }), "Failed to open: " + at("fifo"));
    EXPECT_EQ(error_of([&] { read({{"path", "/dev/zero"}}); }), "Failed to open: /dev/zero");
    EXPECT_THROW(read({{"path", 5}}), json::type_error);
    EXPECT_EQ(error_of([&] { read({{"path", at("five.txt")}, {"offset", "x"}}); }),
              "Parameter 'offset' must be a number or numeric string");
    // Not valid UTF-8 cannot go into the JSON page.
    EXPECT_THROW(read({{"path", at("utf16.txt")}, {"offset", 1}}), json::type_error);
}

TEST_F(ReadWriteTest, PagingEdges) {
    struct Case {
        const char* file;
        json params;
        json expected;  // without "path"
    };
    const Case cases[] = {
        {"five.txt", {{"offset", 1}, {"limit", 2}},
         {{"content", "l1\nl2"}, {"limit", 2}, {"offset", 1}, {"total_lines", 6}, {"truncated", true}, {"next_offset", 3}}},
        {"five.txt", {{"offset", 5}, {"limit", 10}},
         {{"content", "l5\n"}, {"limit", 10}, {"offset", 5}, {"total_lines", 6}, {"truncated", false}}},
        {"five.txt", {{"offset", 0}, {"limit", 0}},
         {{"content", "l1"}, {"limit", 1}, {"offset", 1}, {"total_lines", 6}, {"truncated", true}, {"next_offset", 2}}},
        {"five.txt", {{"offset", -4}},
         {{"content", "l1\nl2\nl3\nl4\nl5\n"}, {"limit", 500}, {"offset", 1}, {"total_lines", 6}, {"truncated", false}}},
        {"five.txt", {{"offset", 99}},
         {{"content", ""}, {"limit", 500}, {"offset", 99}, {"total_lines", 6}, {"truncated", false}}},
        {"five.txt", {{"offset", "2"}, {"limit", " 1 "}},
         {{"content", "l2"}, {"limit", 1}, {"offset", 2}, {"total_lines", 6}, {"truncated", true}, {"next_offset", 3}}},
        // maxChars cuts even the last window, in bytes.
        {"five.txt", {{"maxChars", 4}},
         {{"content", "l1\nl"}, {"limit", 500}, {"offset", 1}, {"total_lines", 6}, {"truncated", true}}},
        // An empty file has no lines at all.
        {"empty.txt", {{"offset", 1}},
         {{"content", ""}, {"limit", 500}, {"offset", 1}, {"total_lines", 0}, {"truncated", false}}},
        {"crlf.txt", {{"limit", 5}},
         {{"content", "one\ntwo\n"}, {"limit", 5}, {"offset", 1}, {"total_lines", 3}, {"truncated", false}}},
        // A cut never splits a character: "h" + "é" is 3 bytes, 2 would split it.
        {"utf8.txt", {{"maxChars", 2}},
         {{"content", "h"}, {"limit", 500}, {"offset", 1}, {"total_lines", 2}, {"truncated", true}}},
        {"utf8.txt", {{"maxChars", 3}},
         {{"content", "h\xC3\xA9"}, {"limit", 500}, {"offset", 1}, {"total_lines", 2}, {"truncated", true}}},
        // Offsets and limits near the 32-bit ends do not overflow.
        {"five.txt", {{"offset", 2147483647}, {"limit", 2147483647}},
         {{"content", ""}, {"limit", 2147483647}, {"offset", 2147483647}, {"total_lines", 6}, {"truncated", false}}},
        {"five.txt", {{"offset", 3}, {"limit", 2147483647}},
         {{"content", "l3\nl4\nl5\n"}, {"limit", 2147483647}, {"offset", 3}, {"total_lines", 6}, {"truncated", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.params.dump());
        json params = c.params;
        params["path"] = at(c.file);
        json expected = c.expected;
        expected["path"] = at(c.file);
        EXPECT_EQ(read_page(params), expected);
    }
    EXPECT_EQ(error_of([&] { read({{"path", at("five.txt")}, {"limit", nullptr}}); }),
              "Parameter 'limit' must be a number or numeric string");
}

TEST_F(ReadWriteTest, ReadObservesAStop) {
    make_file("big.txt", std::string(3 * file_access::kChunkSize, 'b'));
    stop_after(1);
    EXPECT_EQ(error_of([&] { read({{"path", at("big.txt")}}); }), "File operation cancelled by user");
}

TEST_F(ReadWriteTest, WriteModes) {
    EXPECT_EQ(write({{"path", at("new/deeper/a.txt")}, {"content", "A"}}), "Successfully wrote to file: " + at("new/deeper/a.txt"));
    EXPECT_EQ(bytes_of(root() / "new/deeper/a.txt"), "A");

    EXPECT_EQ(parse(write({{"path", at("w.txt")}, {"content", "x"}, {"mode", "write"}})),
              (json{{"mode", "write"}, {"ok", true}, {"path", at("w.txt")}}));
    // The old file's mark is dropped before joining, and none is written.
    write({{"path", at("bom.txt")}, {"content", "tail"}, {"mode", "append"}});
    EXPECT_EQ(bytes_of(root() / "bom.txt"), "hello\ntail");
    write({{"path", at("crlf.txt")}, {"content", "zero\r\n"}, {"mode", "prepend"}});
    EXPECT_EQ(bytes_of(root() / "crlf.txt"), "zero\r\none\r\ntwo\r\n");
    EXPECT_EQ(parse(write({{"path", at("fresh.txt")}, {"content", "only"}, {"mode", "prepend"}})),
              (json{{"mode", "prepend"}, {"ok", true}, {"path", at("fresh.txt")}}));
    EXPECT_EQ(bytes_of(root() / "fresh.txt"), "only");

    // Through a directory link: the link stays, its target's file changes.
    write({{"path", at("dirlink/inner.txt")}, {"content", "more"}, {"mode", "append"}});
    EXPECT_TRUE(fs::is_symlink(root() / "dirlink"));
    EXPECT_EQ(bytes_of(root() / "dir/inner.txt"), "innermore");

    // A script stays executable.
    write({{"path", at("run.sh")}, {"content", "#!/bin/sh\necho bye\n"}});
    EXPECT_EQ(fs::status(root() / "run.sh").permissions() & fs::perms::all, fs::perms::owner_all);

    {
        test::ScopedCwd cwd(root() / "dir");
        write({{"path", "rel.txt"}, {"content", "r"}});
    }
    EXPECT_EQ(bytes_of(root() / "dir/rel.txt"), "r");
}

// What Write makes is what Linux programs expect: a script runs, and a JSON
// file parses in Node (a leading byte-order mark breaks both).
TEST_F(ReadWriteTest, WrittenFilesWorkWithTheToolsTheyAreFor) {
    write({{"path", at("hello.sh")}, {"content", "#!/bin/sh\necho \"hello $1\"\n"}});
    fs::permissions(root() / "hello.sh", fs::perms::owner_exec, fs::perm_options::add);
    const test::CapturedRun script = test::RunAndCapture({at("hello.sh"), "linux"});
    ASSERT_TRUE(script.started);
    EXPECT_EQ(script.exit_code, 0);
    EXPECT_EQ(script.output, "hello linux\n");

    write({{"path", at("data.jsonl")}, {"content", "{\"a\": [1, 2]}\n"}});
    write({{"path", at("data.jsonl")}, {"content", "{\"b\": \"\xC3\xA9\"}\n"}, {"mode", "append"}});
    write({{"path", at("one.json")}, {"content", "{\"b\": \"\xC3\xA9\"}"}});
    ORVEX_REQUIRE_NODE();
    const char* kParse = "const fs = require('fs');"
                         "console.log(JSON.stringify(JSON.parse(fs.readFileSync(process.argv[1], 'utf8'))))";
    const test::CapturedRun node = test::RunAndCapture({"node", "-e", kParse, at("one.json")});
    EXPECT_EQ(node.exit_code, 0);
    EXPECT_EQ(node.output, "{\"b\":\"\xC3\xA9\"}\n");
    // Appending adds no mark in the middle: every line still parses.
    const char* kLines = "const fs = require('fs');"
                         "for (const l of fs.readFileSync(process.argv[1], 'utf8').trim().split('\\n')) JSON.parse(l);"
                         "console.log('ok')";
    const test::CapturedRun lines = test::RunAndCapture({"node", "-e", kLines, at("data.jsonl")});
    EXPECT_EQ(lines.exit_code, 0);
    EXPECT_EQ(lines.output, "ok\n");
}

TEST_F(ReadWriteTest, WriteFailures) {
    EXPECT_EQ(error_of([&] { write({{"path", at("x")}}); }), "Missing required parameters: path, content");
    EXPECT_EQ(error_of([&] { write(json::array()); }), "Missing required parameters: path, content");
    EXPECT_EQ(error_of([&] { write({{"path", at("x")}, {"content", "c"}, {"mode", "Write"}}); }),
              "Invalid mode: Write (expected write|append|prepend)");
    EXPECT_THROW(write({{"path", at("x")}, {"content", 1}}), json::type_error);
    EXPECT_THROW(write({{"path", at("x")}, {"content", "c"}, {"mode", nullptr}}), json::type_error);
    EXPECT_EQ(error_of([&] { write({{"path", at("fifo")}, {"content", "c"}, {"mode", "append"}}); }),
              "Failed to open existing file: " + at("fifo"));
    EXPECT_FALSE(fs::exists(root() / "x"));
    {
        test::ScopedCwd cwd(root() / "dir");
        EXPECT_EQ(error_of([&] { write({{"path", ""}, {"content", "c"}}); }), "Failed to write temp file: ");
        EXPECT_EQ(entries(root() / "dir"), std::vector<std::string>{"inner.txt"});
    }

    const std::string before = bytes_of(root() / "five.txt");
    stop_after(0);
    EXPECT_EQ(error_of([&] { write({{"path", at("five.txt")}, {"content", "new"}}); }),
              "File operation cancelled by user");
    EXPECT_EQ(bytes_of(root() / "five.txt"), before);
    for (const auto& name : entries(root())) EXPECT_EQ(name.find(".orvex.tmp."), std::string::npos) << name;
}

}  // namespace
}  // namespace orvex
