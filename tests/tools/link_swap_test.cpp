// Write and Patch act on the place the gate judged, reached with no link
// followed: a folder swapped for a link after the check (by a command left
// running in the background) fails the call, and nothing outside changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "confinement_scene.h"
#include "support/folder_swapper.h"
#include "tools/file_access.h"
#include "tools/file_tools.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The confinement scene with the file tools registered, a folder ws/d and a
// link ws/l to the home folder, and a host that gives `answer`.
class FileScene : public test::Scene {
public:
    explicit FileScene(ApprovalDecision answer) : Scene(answer) {
        RegisterFileTools(*tools_);
        d_ = ws_ / "d";
        l_ = ws_ / "l";
        fs::create_directories(d_);
        std::ofstream(d_ / ".bashrc") << "ws rc";
        std::ofstream(d_ / "upd.txt") << "alpha\n";
        for (const char* name : {"upd.txt", "old.txt", "from.txt"}) std::ofstream(home_ / name) << "home " << name;
        fs::create_directory_symlink(home_, l_);
    }

    // Through the gate; a failure as the model would see it.
    std::string Call(const std::string& tool, const json& params) {
        try {
            return tools_->Execute(context_, tool, params);
        } catch (const std::exception& e) {
            return std::string("Error: ") + e.what();
        }
    }

    // Whatever name the real folder has now (the other one is the link),
    // opened without following a link.
    static int OpenRealFolder(const fs::path& a, const fs::path& b) {
        for (;;) {
            for (const fs::path& name : {a, b}) {
                const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) return fd;
            }
        }
    }

    // Puts the folder back under its own name once the swapping is over.
    void Unswap() {
        if (fs::is_symlink(d_)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, d_.c_str(), AT_FDCWD, l_.c_str(), RENAME_EXCHANGE), 0);
        }
    }

    // A call's outcome is one of these: done, refused by the host, or
    // stopped at a link on the way.
    static bool WroteInsideOrFailed(const std::string& result) {
        return result.rfind("Error: ", 0) != 0 || result == "Error: Tool execution denied: approval denied" ||
               result.rfind(std::string("Error: ") + file_access::kLinkOnTheWayMessage, 0) == 0;
    }

    // A target as the gate hands it for a place reached with no link.
    static ResolvedToolTarget JudgedAt(const fs::path& place) {
        ResolvedToolTarget target;
        target.path = place;
        target.resolved = true;
        return target;
    }

    fs::path d_, l_;
};

TEST(LinkSwapTest, WriteRacingASwapOfAFolderForALinkNeverWritesOutside) {
    FileScene scene(ApprovalDecision::Denied);
    const auto before = scene.Snapshot();
    const auto home_before = test::TreeState(scene.home_);
    const std::string target = (scene.d_ / ".bashrc").string();
    {
        test::FolderSwapper swapper(scene.d_, scene.l_);
        ASSERT_TRUE(test::FolderSwapper::SeenAsLink(scene.d_));
        const char* const modes[] = {"write", "append", "prepend"};
        for (int round = 0; round < 200; ++round) {
            const std::string result =
                scene.Call("Write", {{"path", target}, {"content", "round\n"}, {"mode", modes[round % 3]}});
            ASSERT_TRUE(FileScene::WroteInsideOrFailed(result)) << result;
        }
    }
    EXPECT_EQ(test::TreeState(scene.home_), home_before);
    EXPECT_TRUE(scene.Snapshot() == before) << "a place outside the workspace changed";

    // Without the swaps the same call writes where it says.
    scene.Unswap();
    EXPECT_EQ(scene.Call("Write", {{"path", target}, {"content", "calm"}}), "Successfully wrote to file: " + target);
    EXPECT_EQ(test::ReadFile(scene.d_ / ".bashrc"), "calm");
}

// Update, add, delete and a move (the tool's delete and add) of files in
// the folder being swapped.
TEST(LinkSwapTest, PatchRacingASwapOfAFolderForALinkNeverChangesAnythingOutside) {
    FileScene scene(ApprovalDecision::Denied);
    const auto before = scene.Snapshot();
    const auto home_before = test::TreeState(scene.home_);
    const std::string d = scene.d_.string();
    const std::string patch = "*** Begin Patch\n*** Update File: " + d + "/upd.txt\n-alpha\n+alpha\n+more\n" +
                              "*** Add File: " + d + "/new.txt\n+new\n*** Delete File: " + d + "/old.txt\n" +
                              "*** Delete File: " + d + "/from.txt\n*** Add File: " + d + "/to.txt\n+moved\n" +
                              "*** End Patch";
    const json params = {{"mode", "patch"}, {"path", scene.ws_.string()}, {"patch", patch}};
    // Each round starts with old.txt and from.txt in the folder and neither
    // new.txt nor to.txt, made through the folder's own descriptor.
    const auto prepare = [&] {
        const int folder = FileScene::OpenRealFolder(scene.d_, scene.l_);
        for (const char* name : {"old.txt", "from.txt"}) {
            const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        for (const char* name : {"new.txt", "to.txt"}) ::unlinkat(folder, name, 0);
        ::close(folder);
    };
    {
        test::FolderSwapper swapper(scene.d_, scene.l_);
        ASSERT_TRUE(test::FolderSwapper::SeenAsLink(scene.d_));
        for (int round = 0; round < 200; ++round) {
            prepare();
            const std::string result = scene.Call("Patch", params);
            ASSERT_TRUE(FileScene::WroteInsideOrFailed(result)) << result;
        }
    }
    EXPECT_EQ(test::TreeState(scene.home_), home_before);
    EXPECT_TRUE(scene.Snapshot() == before) << "a place outside the workspace changed";

    scene.Unswap();
    prepare();
    const json done = json::parse(scene.Call("Patch", params));
    EXPECT_EQ(done["files_deleted"], json({d + "/from.txt", d + "/old.txt"}));
    EXPECT_EQ(test::ReadFile(scene.d_ / "to.txt"), "moved");
    EXPECT_FALSE(fs::exists(scene.d_ / "old.txt"));
}

// The same, one step at a time: the folder becomes a link after the gate
// judged the path and before the tool acts. For Patch the host's answer to
// a question about another target is that moment; Write is handed the
// judged path as the gate hands it.
TEST(LinkSwapTest, AFolderSwappedForALinkAfterTheCheckFailsTheCallAndChangesNothing) {
    const auto swap_in_link = [](FileScene& scene) {
        ASSERT_EQ(::renameat2(AT_FDCWD, scene.d_.c_str(), AT_FDCWD, scene.l_.c_str(), RENAME_EXCHANGE), 0);
    };
    const std::string link_error = std::string("Error: ") + file_access::kLinkOnTheWayMessage;
    struct Case {
        const char* name;
        std::string patch;  // {D}: the folder; {OUT}: outside
        std::string failing_target;
    };
    const Case cases[] = {
        {"update", "*** Update File: {OUT}/victim.txt\n-keep me\n+mine\n*** Update File: {D}/upd.txt\n-alpha\n+beta\n",
         "/upd.txt"},
        {"add", "*** Update File: {OUT}/victim.txt\n-keep me\n+mine\n*** Add File: {D}/new.txt\n+x\n", "/new.txt"},
        {"delete", "*** Update File: {OUT}/victim.txt\n-keep me\n+mine\n*** Delete File: {D}/upd.txt\n", "/upd.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileScene scene(ApprovalDecision::Approved);
        std::string text = "*** Begin Patch\n" + c.patch + "*** End Patch";
        test::Replace(text, "{D}", scene.d_.string());
        test::Replace(text, "{OUT}", scene.out_.string());
        scene.context_.request_approval = [&](const ApprovalRequest& request) {
            scene.asked_.push_back(request.text);
            swap_in_link(scene);
            return ApprovalDecision::Approved;
        };
        const auto home_before = test::TreeState(scene.home_);
        const std::string result =
            scene.Call("Patch", {{"mode", "patch"}, {"path", scene.ws_.string()}, {"patch", text}});
        // The tool reads every file before it writes any: nothing is written.
        EXPECT_EQ(result, link_error + scene.d_.string() + c.failing_target);
        EXPECT_EQ(scene.asked_.size(), 1u);
        EXPECT_EQ(test::TreeState(scene.home_), home_before);
        EXPECT_EQ(test::ReadFile(scene.out_ / "victim.txt"), "keep me");
    }

    FileScene scene(ApprovalDecision::Denied);
    const auto home_before = test::TreeState(scene.home_);
    const std::string target = (scene.d_ / ".bashrc").string();
    ToolContext judged = scene.context_;
    judged.judged_paths = std::make_shared<std::map<std::string, ResolvedToolTarget>>(
        std::map<std::string, ResolvedToolTarget>{{target, FileScene::JudgedAt(scene.d_ / ".bashrc")}});
    swap_in_link(scene);
    for (const char* mode : {"write", "append", "prepend"}) {
        SCOPED_TRACE(mode);
        try {
            RunWriteTool(judged, {{"path", target}, {"content", "x"}, {"mode", mode}});
            ADD_FAILURE() << "written";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string("Error: ") + e.what(), link_error + target);
        }
    }
    EXPECT_EQ(test::TreeState(scene.home_), home_before);
    // A text the gate did not judge is not resolved by the tool.
    judged.judged_paths = std::make_shared<std::map<std::string, ResolvedToolTarget>>();
    EXPECT_THROW(RunWriteTool(judged, {{"path", target}, {"content", "x"}}), std::runtime_error);
    EXPECT_EQ(test::TreeState(scene.home_), home_before);
}

// A link that appears at the file's own name after the check is replaced by
// the new file, never written through; appending then finds no file there.
TEST(LinkSwapTest, ALinkThatAppearsAtTheNameIsReplaced) {
    FileScene scene(ApprovalDecision::Denied);
    const fs::path victim = scene.out_ / "victim.txt";
    for (const char* mode : {"write", "append"}) {
        SCOPED_TRACE(mode);
        const fs::path name = scene.d_ / (std::string(mode) + ".txt");
        ToolContext judged = scene.context_;
        judged.judged_paths = std::make_shared<std::map<std::string, ResolvedToolTarget>>(
            std::map<std::string, ResolvedToolTarget>{{name.string(), FileScene::JudgedAt(name)}});
        fs::create_symlink(victim, name);
        RunWriteTool(judged, {{"path", name.string()}, {"content", "new"}, {"mode", mode}});
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(test::ReadFile(name), "new");
        EXPECT_EQ(test::ReadFile(victim), "keep me");
    }
}

// Links that are there when the gate looks are judged where they lead, and
// the place judged is the one written; new folders are private, and a file
// written again keeps its mode.
TEST(LinkSwapTest, OrdinaryWritesThroughTheGate) {
    for (const ApprovalDecision answer : {ApprovalDecision::Denied, ApprovalDecision::Approved}) {
        SCOPED_TRACE(answer == ApprovalDecision::Approved ? "approved" : "denied");
        FileScene scene(answer);
        fs::create_directory_symlink(scene.d_, scene.ws_ / "inner_link");
        fs::create_symlink(scene.out_ / "victim.txt", scene.ws_ / "file_link");
        std::ofstream(scene.ws_ / "run.sh") << "#!/bin/sh\n";
        fs::permissions(scene.ws_ / "run.sh", static_cast<fs::perms>(0751));

        const std::string inner = (scene.ws_ / "inner_link" / "a.txt").string();
        EXPECT_EQ(scene.Call("Write", {{"path", inner}, {"content", "a"}}), "Successfully wrote to file: " + inner);
        EXPECT_EQ(test::ReadFile(scene.d_ / "a.txt"), "a");

        const std::string nested = (scene.ws_ / "n1" / "n2" / "f.txt").string();
        EXPECT_EQ(scene.Call("Write", {{"path", nested}, {"content", "f"}}), "Successfully wrote to file: " + nested);
        EXPECT_EQ(fs::status(scene.ws_ / "n1" / "n2").permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_read | fs::perms::owner_write);

        scene.Call("Write", {{"path", (scene.ws_ / "run.sh").string()}, {"content", "#!/bin/sh\necho\n"}});
        EXPECT_EQ(fs::status(scene.ws_ / "run.sh").permissions(), static_cast<fs::perms>(0751));
        EXPECT_TRUE(scene.asked_.empty());

        const std::string outward = (scene.ws_ / "file_link").string();
        const std::string result = scene.Call("Write", {{"path", outward}, {"content", "changed"}, {"mode", "append"}});
        EXPECT_EQ(scene.asked_, std::vector<std::string>{"tool:Write path:" + outward});
        EXPECT_TRUE(fs::is_symlink(scene.ws_ / "file_link"));
        if (answer == ApprovalDecision::Approved) {
            EXPECT_EQ(result, R"({"mode":"append","ok":true,"path":")" + outward + "\"}");
            EXPECT_EQ(test::ReadFile(scene.out_ / "victim.txt"), "keep mechanged");
        } else {
            EXPECT_EQ(result, "Error: Tool execution denied: approval denied");
            EXPECT_EQ(test::ReadFile(scene.out_ / "victim.txt"), "keep me");
        }
    }
}

// A link whose target is missing (AGENTS.md -> docs/AGENTS.md before
// docs/AGENTS.md exists) is followed to where it leads: that place is
// judged as any other target and made, the link stays as it is.
class DanglingLinkScene : public FileScene {
public:
    explicit DanglingLinkScene(ApprovalDecision answer) : FileScene(answer) {}

    // {WS}, {OUT} and {BASE} filled in.
    std::string Fill(std::string text) const {
        test::Replace(text, "{WS}", ws_.string());
        test::Replace(text, "{OUT}", out_.string());
        test::Replace(text, "{BASE}", base_.string());
        return text;
    }

    // Makes the link `name` (in the workspace) with the text `text`.
    void Link(const std::string& name, const std::string& text) const {
        fs::create_directories((ws_ / name).parent_path());
        fs::create_symlink(Fill(text), ws_ / name);
    }

    std::string PatchOf(const std::string& body) {
        return Call(
            "Patch",
            {{"mode", "patch"}, {"path", ws_.string()}, {"patch", "*** Begin Patch\n" + body + "*** End Patch"}});
    }
};

TEST(LinkSwapTest, ADanglingLinkIsWrittenWhereItLeads) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links;  // the first is the one written to
        const char* lands;
        bool asks;
    };
    const Case cases[] = {
        {"relative, with the folder made", {{"AGENTS.md", "docs/AGENTS.md"}}, "{WS}/docs/AGENTS.md", false},
        {"climbing from its folder", {{"sub/notes.md", "../notes/n.md"}}, "{WS}/notes/n.md", false},
        {"a chain of links",
         {{"first.md", "second.md"}, {"second.md", "{WS}/docs/final.md"}},
         "{WS}/docs/final.md",
         false},
        {"outside", {{"out.md", "{OUT}/made.txt"}}, "{OUT}/made.txt", true},
        {"outside through a folder link", {{"via.md", "out_link/made.txt"}}, "{OUT}/made.txt", true},
        {"the engine's state", {{"soul.md", "{BASE}/NEW.md"}}, "{BASE}/NEW.md", true},
    };
    const char* const calls[] = {"write", "append", "prepend", "patch add"};
    for (const Case& c : cases) {
        for (const char* call : calls) {
            for (const ApprovalDecision answer : {ApprovalDecision::Denied, ApprovalDecision::Approved}) {
                SCOPED_TRACE(std::string(c.name) + ", " + call +
                             (answer == ApprovalDecision::Approved ? ", approved" : ", denied"));
                DanglingLinkScene scene(answer);
                for (const auto& [name, text] : c.links) scene.Link(name, text);
                const std::string link = (scene.ws_ / c.links.front().first).string();
                const fs::path lands = scene.Fill(c.lands);
                const std::string mode = call;
                const bool patch = mode == "patch add";
                const std::string result =
                    patch ? scene.PatchOf("*** Add File: " + link + "\n+new\n")
                          : scene.Call("Write", {{"path", link}, {"content", "new"}, {"mode", mode}});

                const std::string question =
                    patch ? "tool:Patch path:" + scene.ws_.string() + " files:" + link : "tool:Write path:" + link;
                EXPECT_EQ(scene.asked_, c.asks ? std::vector<std::string>{question} : std::vector<std::string>{});
                if (c.asks && answer == ApprovalDecision::Denied) {
                    EXPECT_EQ(result, "Error: Tool execution denied: approval denied");
                    EXPECT_FALSE(fs::exists(fs::symlink_status(lands)));
                } else {
                    const std::string done = patch ? json{{"diff", ""},
                                                          {"files_created", {lands.string()}},
                                                          {"files_deleted", json::array()},
                                                          {"files_modified", json::array()},
                                                          {"mode", "patch"},
                                                          {"ok", true}}
                                                         .dump()
                                                   : json{{"mode", mode}, {"ok", true}, {"path", link}}.dump();
                    EXPECT_EQ(result, done);
                    EXPECT_FALSE(fs::is_symlink(lands));
                    EXPECT_EQ(test::ReadFile(lands), "new");
                }
                for (const auto& [name, text] : c.links) {
                    EXPECT_EQ(fs::read_symlink(scene.ws_ / name), scene.Fill(text)) << name;
                }
            }
        }
    }
}

// Patch's other operations and its replace mode find no file behind a
// dangling link, as for any missing file, and make nothing.
TEST(LinkSwapTest, ADanglingLinkIsAMissingFileToTheOtherPatchOperations) {
    DanglingLinkScene scene(ApprovalDecision::Denied);
    scene.Link("AGENTS.md", "docs/AGENTS.md");
    const std::string link = (scene.ws_ / "AGENTS.md").string();
    EXPECT_EQ(scene.PatchOf("*** Update File: " + link + "\n-a\n+b\n"),
              "Error: Update failed: file not found: " + link);
    EXPECT_EQ(scene.PatchOf("*** Delete File: " + link + "\n"), "Error: Delete failed: file not found: " + link);
    EXPECT_EQ(scene.Call("Patch", {{"path", link}, {"old_string", "a"}, {"new_string", "b"}}),
              "Error: Failed to open: " + link);
    EXPECT_EQ(fs::read_symlink(link), "docs/AGENTS.md");
    EXPECT_FALSE(fs::exists(scene.ws_ / "docs"));
    EXPECT_TRUE(scene.asked_.empty());
}

// Links that lead round in a loop, or through more links than the kernel
// would follow, reach no place: the call fails before anyone is asked.
TEST(LinkSwapTest, LinksThatReachNoPlaceFailTheCallAndWriteNothing) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;
        std::string error;
    };
    std::vector<std::pair<std::string, std::string>> long_chain;
    for (size_t i = 0; i <= kMaxFollowedLinks; ++i) {
        long_chain.emplace_back("l" + std::to_string(i), "l" + std::to_string(i + 1));
    }
    const Case cases[] = {
        {"a loop of two", {{"loop_a", "loop_b"}, {"loop_b", "{WS}/loop_a"}}, "Path leads through a loop of links: "},
        {"a link to itself", {{"self", "self"}}, "Path leads through a loop of links: "},
        {"a link into a loop", {{"into", "sub/../round"}, {"round", "round"}}, "Path leads through a loop of links: "},
        {"too many links", long_chain, "Path leads through too many links: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DanglingLinkScene scene(ApprovalDecision::Approved);
        fs::create_directory(scene.ws_ / "sub");
        for (const auto& [name, text] : c.links) scene.Link(name, text);
        const auto before = test::TreeState(scene.ws_);
        const std::string link = (scene.ws_ / c.links.front().first).string();
        for (const char* mode : {"write", "append"}) {
            EXPECT_EQ(scene.Call("Write", {{"path", link}, {"content", "x"}, {"mode", mode}}),
                      "Error: " + c.error + link);
        }
        EXPECT_EQ(scene.PatchOf("*** Add File: " + link + "\n+x\n"), "Error: " + c.error + link);
        EXPECT_TRUE(scene.asked_.empty());
        EXPECT_EQ(test::TreeState(scene.ws_), before);
    }
}

// The link is retargeted after the gate judged where it leads and before
// the tool writes: the call fails, and neither the judged place nor the new
// target is made. For Patch the host's answer to a question about another
// target is that moment; Write is handed the target as the gate hands it.
TEST(LinkSwapTest, ADanglingLinkRetargetedAfterTheCheckFailsTheCall) {
    const std::string link_error = std::string("Error: ") + file_access::kLinkOnTheWayMessage;
    const auto retarget = [](const DanglingLinkScene& scene) {
        fs::remove(scene.ws_ / "AGENTS.md");
        scene.Link("AGENTS.md", "{OUT}/planted.txt");
    };
    {
        DanglingLinkScene scene(ApprovalDecision::Approved);
        scene.Link("AGENTS.md", "docs/AGENTS.md");
        const std::string link = (scene.ws_ / "AGENTS.md").string();
        scene.context_.request_approval = [&](const ApprovalRequest& request) {
            scene.asked_.push_back(request.text);
            retarget(scene);
            return ApprovalDecision::Approved;
        };
        const std::string result = scene.PatchOf("*** Update File: " + (scene.out_ / "victim.txt").string() +
                                                 "\n-keep me\n+mine\n*** Add File: " + link + "\n+new\n");
        EXPECT_EQ(result, link_error + link);
        EXPECT_EQ(scene.asked_.size(), 1u);
        EXPECT_EQ(test::ReadFile(scene.out_ / "victim.txt"), "keep me");
        EXPECT_FALSE(fs::exists(scene.out_ / "planted.txt"));
        EXPECT_FALSE(fs::exists(scene.ws_ / "docs"));
    }
    for (const char* mode : {"write", "append", "prepend"}) {
        SCOPED_TRACE(mode);
        DanglingLinkScene scene(ApprovalDecision::Denied);
        scene.Link("AGENTS.md", "docs/AGENTS.md");
        const std::string link = (scene.ws_ / "AGENTS.md").string();
        ToolContext judged = scene.context_;
        judged.judged_paths = std::make_shared<std::map<std::string, ResolvedToolTarget>>(
            std::map<std::string, ResolvedToolTarget>{{link, resolve_tool_target(link)}});
        retarget(scene);
        try {
            RunWriteTool(judged, {{"path", link}, {"content", "x"}, {"mode", mode}});
            ADD_FAILURE() << "written";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string("Error: ") + e.what(), link_error + link);
        }
        EXPECT_FALSE(fs::exists(scene.out_ / "planted.txt"));
        EXPECT_FALSE(fs::exists(scene.ws_ / "docs"));
    }
}

// The same with the link retargeted again and again by another process,
// between a place inside and one outside that the host refuses: every call
// writes the place inside, is refused, or fails; the outside one is never
// made.
TEST(LinkSwapTest, WriteRacingARetargetedDanglingLinkNeverWritesTheNewTarget) {
    DanglingLinkScene scene(ApprovalDecision::Denied);
    scene.Link("AGENTS.md", "docs/AGENTS.md");
    scene.Link("other.md", "{OUT}/planted.txt");
    const fs::path link = scene.ws_ / "AGENTS.md";
    const auto before = scene.Snapshot();
    {
        test::FolderSwapper swapper(link, scene.ws_ / "other.md");
        // Waits (up to a minute) until the link has been seen retargeted:
        // the swaps are running.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        bool retargeted = false;
        while (!retargeted && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            retargeted = fs::read_symlink(link, ec) == scene.out_ / "planted.txt";
            std::this_thread::yield();
        }
        ASSERT_TRUE(retargeted) << "the link was never retargeted";
        const char* const modes[] = {"write", "append", "prepend"};
        for (int round = 0; round < 200; ++round) {
            const std::string result =
                scene.Call("Write", {{"path", link.string()}, {"content", "round\n"}, {"mode", modes[round % 3]}});
            ASSERT_TRUE(FileScene::WroteInsideOrFailed(result)) << result;
            ASSERT_FALSE(fs::exists(scene.out_ / "planted.txt"));
        }
    }
    EXPECT_TRUE(scene.Snapshot() == before) << "a place outside the workspace changed";
}

}  // namespace
}  // namespace orvex
