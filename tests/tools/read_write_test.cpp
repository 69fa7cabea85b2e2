// Read and Write tools.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/text_encoding.h"
#include "file_tools_fixture.h"
#include "support/child_capture.h"
#include "support/node_runtime.h"
#include "support/non_utf8_texts.h"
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

// Each line on its own: UTF-8 as it is, anything else as Windows-1252; the
// file is named in no error, since there is none.
TEST_F(ReadWriteTest, TextThatIsNotUtf8IsReadAsWindows1252) {
    for (const test::NonUtf8Text& text : test::NonUtf8Texts()) {
        SCOPED_TRACE(text.name);
        make_file("odd.txt", "h\xC3\xA9llo\r\n" + text.bytes + "\r\nlast");
        EXPECT_EQ(read({{"path", at("odd.txt")}}), "h\xC3\xA9llo\r\n" + text.decoded + "\r\nlast");
        const json page = read_page({{"path", at("odd.txt")}, {"offset", 2}, {"limit", 1}});
        EXPECT_EQ(page["content"], text.decoded);
        EXPECT_EQ(page["total_lines"], 3);
        EXPECT_EQ(page["next_offset"], 3);
    }
    // A byte-order mark of UTF-16 is no UTF-8: the bytes as the code page.
    EXPECT_EQ(read_page({{"path", at("utf16.txt")}, {"offset", 1}})["content"],
              std::string("\xC3\xBF\xC3\xBEh\0i\0", 8));
}

// One call returns at most kMaxReadResultBytes of text, cut at a line end,
// and says where to go on; what the calls return joins up to the file.
TEST_F(ReadWriteTest, ReadIsBoundedAndSaysWhereToGoOn) {
    // 3000 lines of 99 bytes: 2621 of them (with their line feeds) fit.
    std::string text;
    for (int i = 1; i <= 3000; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        text += line + std::string(99 - line.size(), 'x') + "\n";
    }
    text.pop_back();
    make_file("lines.txt", text);
    const size_t fit = 2621 * 100 - 1;
    const std::string note = "Stopped at the 262144-byte limit of one Read after line 2621; continue with offset 2622.";

    const json whole = parse(read({{"path", at("lines.txt")}}));
    EXPECT_EQ(whole, json({{"content", text.substr(0, fit)},
                           {"next_offset", 2622},
                           {"note", note},
                           {"offset", 1},
                           {"path", at("lines.txt")},
                           {"truncated", true}}));
    const json rest = read_page({{"path", at("lines.txt")}, {"offset", 2622}, {"limit", 1000}});
    EXPECT_EQ(whole["content"].get<std::string>() + "\n" + rest["content"].get<std::string>(), text);
    EXPECT_EQ(rest["total_lines"], 3000);  // the window reached the end
    EXPECT_EQ(rest["truncated"], false);
    EXPECT_FALSE(rest.contains("next_offset"));

    const json paged = read_page({{"path", at("lines.txt")}, {"limit", 5000}, {"maxChars", 1000000}});
    EXPECT_EQ(paged["content"], text.substr(0, fit));
    EXPECT_EQ(paged["next_offset"], 2622);
    EXPECT_EQ(paged["note"], note);
    EXPECT_EQ(paged["truncated"], true);
    EXPECT_FALSE(paged.contains("total_lines"));  // a large file is not read past the window
    const json window = read_page({{"path", at("lines.txt")}, {"offset", 10}, {"limit", 2}});
    EXPECT_EQ(window, json({{"content", text.substr(900, 199)},
                            {"limit", 2},
                            {"next_offset", 12},
                            {"offset", 10},
                            {"path", at("lines.txt")},
                            {"truncated", true}}));
}

TEST_F(ReadWriteTest, ALineLongerThanTheBoundIsCutBetweenCharacters) {
    std::string euros;
    for (int i = 0; i < 100000; ++i) euros += "\xE2\x82\xAC";
    std::string e_acutes;  // 131072 of them, two bytes each: the bound
    for (int i = 0; i < 131072; ++i) e_acutes += "\xC3\xA9";
    struct Case {
        std::string name;
        std::string file;
        json expected;  // without "path"
    };
    const std::string cut_note =
        "Line 1 is longer than the 262144-byte limit of one Read: only its start is shown, "
        "and the rest of that line is not";
    const Case cases[] = {
        {"ascii",
         std::string(300000, 'a') + "\nnext",
         {{"content", std::string(kMaxReadResultBytes, 'a')},
          {"line_truncated", true},
          {"next_offset", 2},
          {"note", cut_note + "; the next line is at offset 2."},
          {"offset", 1},
          {"truncated", true}}},
        // 87381 characters of three bytes: one more would pass the bound.
        {"euros",
         euros,
         {{"content", euros.substr(0, 262143)},
          {"line_truncated", true},
          {"next_offset", 2},
          {"note", cut_note + "; the next line is at offset 2."},
          {"offset", 1},
          {"truncated", true}}},
        // 200000 bytes of Windows-1252 become 400000 of UTF-8; the file is
        // small, so it is read to its end and has no second line.
        {"latin1",
         std::string(200000, '\xE9'),
         {{"content", e_acutes},
          {"line_truncated", true},
          {"note", cut_note + "."},
          {"offset", 1},
          {"total_lines", 1},
          {"truncated", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_file("long.txt", c.file);
        json expected = c.expected;
        expected["path"] = at("long.txt");
        EXPECT_EQ(parse(read({{"path", at("long.txt")}})), expected);
        json paged = read_page({{"path", at("long.txt")}, {"offset", 1}, {"limit", 2}, {"maxChars", 1000000}});
        EXPECT_EQ(paged.value("content", ""), expected["content"]);
        EXPECT_EQ(paged["line_truncated"], true);
    }
    EXPECT_EQ(read_page({{"path", at("long.txt")}, {"offset", 2}})["total_lines"], 1);
}

// Another writer keeps appending while Read runs: the call reads what was
// there when it began, and returns.
ORVEX_THREADED_TEST(ReadWriteTest, AGrowingFileIsReadUpToItsSizeWhenTheCallBegan);
TEST_F(ReadWriteTest, AGrowingFileIsReadUpToItsSizeWhenTheCallBegan) {
    const fs::path path = make_file("growing.txt", std::string(1 << 20, 'g'));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::string chunk(1 << 16, 'h');
        while (!stop) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())).flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto result = std::async(std::launch::async, [&] {
        const json whole = parse(read({{"path", at("growing.txt")}}));
        const json skipped = read_page({{"path", at("growing.txt")}, {"offset", 2}});
        return std::make_pair(whole, skipped);
    });
    const bool returned = result.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    stop = true;
    writer.join();
    ASSERT_TRUE(returned);
    const auto [whole, skipped] = result.get();
    EXPECT_EQ(whole["content"], std::string(kMaxReadResultBytes, 'g'));
    EXPECT_EQ(whole["line_truncated"], true);
    // Line 1 is the whole file as it was: there is no second line.
    EXPECT_EQ(skipped["content"], "");
    EXPECT_EQ(skipped["total_lines"], 1);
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

    // Through a link whose target is missing: the target is made, with its
    // folder, and the link stays.
    fs::create_symlink("made/by_link.txt", root() / "dangling");
    write({{"path", at("dangling")}, {"content", "through"}, {"mode", "prepend"}});
    EXPECT_EQ(fs::read_symlink(root() / "dangling"), "made/by_link.txt");
    EXPECT_EQ(bytes_of(root() / "made/by_link.txt"), "through");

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

// The child of HugeFilesAreReadInLittleMemory: one Read in a process of its own.
TEST(ReadMemoryChild, DISABLED_ReadOnce) {
    const char* params = std::getenv("ORVEX_READ_CHILD_PARAMS");
    if (params == nullptr) GTEST_SKIP() << "run by ReadMemory.HugeFilesAreReadInLittleMemory";
    const std::string out = RunReadTool({}, json::parse(params));
    ASSERT_TRUE(IsValidUtf8(out));
    const json result = json::parse(out);
    EXPECT_LE(result["content"].get<std::string>().size(), kMaxReadResultBytes);
}

// The peak resident memory of that child in KiB, -1 when it failed. Forked
// and then executed (not spawned vfork-style), so that the figure is the
// child's own and not this process's.
long ReadChildPeakKib(const json& params) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=ReadMemoryChild.DISABLED_ReadOnce",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("ORVEX_READ_CHILD_PARAMS=" + params.dump());
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(self.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

// Read of a 200 MB file of one line and of a 2 GiB sparse file keeps memory
// small, whatever the window. ASan reserves terabytes of address space for
// its shadow, so a cap on the address space (RLIMIT_AS) cannot run under it;
// the peak resident memory of a child process counts only the pages really
// used (a whole-file read would add the file's size, and more for its
// shadow), and is compared with that of a child that reads a tiny file.
TEST(ReadMemory, HugeFilesAreReadInLittleMemory) {
    test::TempDir dir;
    const fs::path tiny = dir.path() / "tiny.txt";
    const fs::path line = dir.path() / "line.txt";
    const fs::path sparse = dir.path() / "sparse.bin";
    std::ofstream(tiny) << "a\nb\n";
    {
        std::ofstream out(line, std::ios::binary);
        const std::string block(1 << 20, 'a');
        for (int i = 0; i < 200; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        ASSERT_TRUE(out.good());
    }
    std::ofstream(sparse).close();
    fs::resize_file(sparse, uint64_t{2} << 30);

    const long baseline = ReadChildPeakKib({{"path", tiny.string()}, {"offset", 1}, {"limit", 2}});
    ASSERT_GT(baseline, 0);
    const std::pair<const char*, json> cases[] = {
        {"one line, whole", {{"path", line.string()}}},
        {"one line, offset 1 limit 2", {{"path", line.string()}, {"offset", 1}, {"limit", 2}}},
        {"one line, offset 2", {{"path", line.string()}, {"offset", 2}}},  // passes over all of it
        {"sparse, whole", {{"path", sparse.string()}}},
        {"sparse, offset 1 limit 2", {{"path", sparse.string()}, {"offset", 1}, {"limit", 2}}},
    };
    for (const auto& [name, params] : cases) {
        const long peak = ReadChildPeakKib(params);
        ASSERT_GT(peak, 0) << name;
        EXPECT_LT(peak - baseline, 48 * 1024) << name << ": " << peak << " KiB against " << baseline;
    }
}

}  // namespace
}  // namespace orvex
