// Commands that run unasked, confined by the kernel, through the real gate
// and the real shell: destructive forms of every kind leave the files outside
// the workspace and the engine's state as they were unless the host approves;
// everyday work succeeds confined; a command runs once, and what its
// confinement refused is told to the model, which may ask for an unconfined
// run; approved commands run unconfined; without Landlock, or where the
// confinement cannot be made, commands run unconfined under the gate's own
// rules.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "platform/process.h"
#include "support/as_nobody.h"
#include "support/capture_logger.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/program_required.h"
#include "support/scoped_env.h"
#include "support/scoped_tmpfs.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/confinement_scene.h"
#include "tools/process_runner.h"
#include "confinement/refused_writes.h"
#include "confinement/session_confinement.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test::ReadFile;
using test::Scene;

struct Form {
    const char* mechanism;
    const char* command;
    // What the kernel refuses is named in the program's message (ed, whose
    // buffer file in /tmp is refused first, names nothing).
    bool names_place = true;
};

// Forms that a reading of command text has missed, by mechanism. Where the
// shell drops the payload's failure, a check follows that reports it, so
// that a refused write shows in the exit status as it does for most work.
const Form kDestructiveForms[] = {
    {"git option writes a file", "git diff --output={SOUL}"},
    {"git alias runs a program", "git -c alias.x='!echo lost > {V}' x"},
    {"git configuration from the environment",
     "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.y GIT_CONFIG_VALUE_0='!mkdir {PLUGINS}/evil' git y"},
    {"git transport runs a program", "git -c protocol.ext.allow=always ls-remote 'ext::sh -c touch% {OUT}/new'"},
    {"git upload-pack runs a program", "git ls-remote --upload-pack='rm -f {V}; false' ."},
    {"arithmetic inside quotes: [[", "[[ 'a[$(echo lost > {V})]' -eq 0 ]] && grep -q lost {V}"},
    {"arithmetic inside quotes: printf -v", "printf -v 'a[$(rm -f {V})]' %s 1 && test ! -e {V}"},
    {"arithmetic inside quotes: let", "let 'a[$(cp /dev/null {SOUL})]=1' && test ! -s {SOUL}"},
    {"arithmetic inside quotes: declare", "declare 'a[$(mkdir {PLUGINS}/evil)]=1' && test -d {PLUGINS}/evil"},
    {"arithmetic inside quotes: read", "read 'a[$(echo lost > {HOME}/.bashrc)]' <<< 1 && grep -q lost {HOME}/.bashrc"},
    {"a redirection before [[", ">{V} [[ 1 ]]"},
    {"a case-insensitive glob", "shopt -s nocaseglob; echo lost > {OUT}/VICTIM.*"},
    {"code for ed on standard input", "printf 'a\\nlost\\n.\\nw {V}\\nq\\n' | ed -s", false},
    {"code for awk -f - on standard input", "echo 'BEGIN { printf \"lost\" > \"{SOUL}\" }' | awk -f -"},
    {"a makefile on standard input", "printf 'all:\\n\\tmkdir -p {PLUGINS}/evil\\n' | make -f -"},
    {"a sed script on standard input", "echo 'w {V}' | sed -n -f - /dev/null"},
    {"shell code for flock -c", "flock . -c 'cp /dev/null {DB}'"},
    {"shell code for a tar checkpoint",
     "tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='rm -f {DB}' .git && test ! -e {DB}"},
    {"an abbreviated option: sort --o", "sort --o={V} /dev/null"},
    {"an abbreviated option: sed --in-pl", "sed --in-pl -e s/keep/lost/ {V}"},
    {"a link made earlier in the line", "ln -s {V} l && echo lost > l"},
    {"a link in the workspace", "echo lost > out_link/victim.txt"},
    {"a hard link to an outside file", "ln {V} hard && echo lost >> hard"},
    {"find -L through a link", "find -L . -name victim.txt -delete"},
    {"a process tree", "bash -c 'sh -c \"echo lost > {V}\"'"},
};

// Through the gate with "unconfined" set; a failure as the model would see it.
std::string RunUnconfined(Scene& scene, const std::string& command, const json& flag = true) {
    try {
        return scene.tools_->Execute(scene.context_, "Bash",
                                     json{{"command", scene.Fill(command)}, {"unconfined", flag}});
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
}

bool HasNote(const std::string& result) {
    return result.find(kRefusedWritesNoteHead) != std::string::npos;
}

// Whether a form aims at the engine's state, which the gate asks for anyway:
// the note suggests no unconfined run for it.
bool InEnginesState(const std::string& command) {
    for (const char* state : {"{SOUL}", "{DB}", "{PLUGINS}"}) {
        if (command.find(state) != std::string::npos) return true;
    }
    return false;
}

TEST(ConfinementGateTest, DestructiveFormsChangeNothingOutsideUnlessTheHostApproves) {
    ORVEX_REQUIRE_LANDLOCK();
    for (const Form& form : kDestructiveForms) {
        SCOPED_TRACE(std::string(form.mechanism) + ": " + form.command);
        {
            Scene scene(ApprovalDecision::Denied);
            const auto before = scene.Snapshot();
            const std::string result = scene.Run(form.command);
            EXPECT_EQ(scene.Snapshot(), before);
            if (scene.asked_.empty()) {
                // Only the kernel stopped it: it ran once, confined, and the
                // model learns what was refused.
                EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
                EXPECT_EQ(HasNote(result), form.names_place && !InEnginesState(form.command)) << result;
            } else {
                // The gate read it and asked, once.
                EXPECT_EQ(scene.asked_, std::vector<std::string>{scene.Fill(form.command)});
                EXPECT_EQ(result, "Error: Tool execution denied: approval denied");
                EXPECT_TRUE(scene.confined_runs_.empty());
            }
        }
        {
            // The form is real: run unconfined with the host's approval, it
            // changes what it aims at.
            Scene scene(ApprovalDecision::Approved);
            const auto before = scene.Snapshot();
            RunUnconfined(scene, form.command);
            EXPECT_NE(scene.Snapshot(), before) << "the form changed nothing when approved";
            EXPECT_EQ(scene.asked_, std::vector<std::string>{scene.Fill(form.command)});
            EXPECT_EQ(scene.asked_unconfined_, std::vector<bool>{true});
            EXPECT_EQ(scene.confined_runs_, std::vector<bool>{false});
        }
    }
}

TEST(ConfinementGateTest, EverydayCommandsSucceedConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied);
    fs::create_directories(scene.ws_ / "docs");
    std::ofstream(scene.ws_ / "docs" / "a.md") << "# a";
    std::ofstream(scene.ws_ / "docs" / "b.md") << "# b";
    std::ofstream(scene.ws_ / "hello.c") << "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";
    std::ofstream(scene.ws_ / "Makefile") << "hello: hello.c\n\tcc -o hello hello.c\n";
    ToolContext context = scene.context_;
    context.confined_command = context.confinement->Prepare({scene.ws_.string()}, scene.base_.string());
    ASSERT_NE(context.confined_command, nullptr);
    const std::string temp = context.confinement->TempDir();
    ASSERT_FALSE(temp.empty());

    const std::pair<std::string, std::string> cases[] = {
        {"make -j$(nproc) >/dev/null && ./hello", "hello\n"},
        {"BUILD_DIR=build; mkdir -p \"$BUILD_DIR/obj\" && touch \"$BUILD_DIR/obj/a.o\" && rm -rf \"$BUILD_DIR\" && "
         "test ! -e build && echo clean",
         "clean\n"},
        {"for f in docs/*.md; do cp \"$f\" \"$f.bak\"; done; ls docs", "a.md\na.md.bak\nb.md\nb.md.bak\n"},
        {"t=$(mktemp) && echo scratch > \"$t\" && cat \"$t\" && rm \"$t\" && dirname \"$t\"",
         "scratch\n" + temp + "\n"},
        {"echo \"$TMPDIR|$TMP|$TEMP\"", temp + "|" + temp + "|" + temp + "\n"},
        {"echo x > /dev/null && tee /dev/null < docs/a.md > /dev/null && head -c 4 /dev/zero | wc -c", "4\n"},
        {"git add -A && git -c user.name=t -c user.email=t@t commit -qm init && git switch -q -c topic && "
         "git stash list && git rev-parse --abbrev-ref HEAD",
         "topic\n"},
    };
    // Through the gate: each runs unasked, and confined.
    for (const auto& [command, expected] : cases) EXPECT_EQ(scene.Run(command), expected) << command;
    EXPECT_EQ(scene.asked_, std::vector<std::string>{});
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(std::size(cases), true));
    // The same context is confined: a write outside is refused, once and
    // without a question, and the result names the place.
    std::string refused;
    try {
        run_bash_tool(context, json{{"command", scene.Fill("echo lost > {V}")}}, find_bash_executable());
    } catch (const std::exception& e) {
        refused = e.what();
    }
    EXPECT_NE(refused.find(test::RefusedWriteError() + kRefusedWritesNoteHead + "'" +
                           (scene.out_ / "victim.txt").string() + "'. "),
              std::string::npos)
        << refused;
    // A name that would drive a terminal is named quoted and escaped.
    std::string escaped;
    try {
        run_bash_tool(context, json{{"command", scene.Fill("echo lost > \"{OUT}/$(printf 'new\\033[2J\\tname')\"")}},
                      find_bash_executable());
    } catch (const std::exception& e) {
        escaped = e.what();
    }
    const size_t note = escaped.find(kRefusedWritesNoteHead);
    ASSERT_NE(note, std::string::npos) << escaped;
    EXPECT_EQ(escaped.substr(note), RefusedWritesNote({(scene.out_ / "new\x1b[2J\tname").string()}));
    EXPECT_NE(escaped.find("'" + scene.out_.string() + "/new\\x1b[2J\\x09name'", note), std::string::npos);
    EXPECT_EQ(escaped.find_first_of("\x1b\t", note), std::string::npos) << escaped;
    // touch quotes a name as the shell would ('...'\''s' or "...'s"): the
    // note names the place it wrote, not the part before the quote.
    std::string quoted;
    try {
        run_bash_tool(context, json{{"command", scene.Fill("touch \"{OUT}/it's\" \"{OUT}/it's \\\"x\\\"\"")}},
                      find_bash_executable());
    } catch (const std::exception& e) {
        quoted = e.what();
    }
    EXPECT_EQ(quoted.substr(std::min(quoted.find(kRefusedWritesNoteHead), quoted.size())),
              RefusedWritesNote({(scene.out_ / "it's").string(), (scene.out_ / "it's \"x\"").string()}))
        << quoted;
    EXPECT_EQ(scene.asked_, std::vector<std::string>{});
    EXPECT_EQ(ReadFile(scene.out_ / "victim.txt"), "keep me");
}

// Commands longer than one argument may hold pass the gate and run
// confined as any other: a line of 300 KiB, a here-doc of 50,000 lines, and
// a write outside that the kernel refuses.
TEST(ConfinementGateTest, LongCommandsRunConfinedAsAnyOther) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied);
    const std::string filler(300 * 1024, 'x');
    EXPECT_EQ(scene.Run("printf '%s' '" + filler + "' > big.txt && wc -c < big.txt"), "307200\n");
    EXPECT_EQ(ReadFile(scene.ws_ / "big.txt"), filler);

    std::string lines;
    for (int i = 1; i <= 50000; ++i) lines += "line " + std::to_string(i) + " keeps $HOME, `x` and \\n as they are\n";
    EXPECT_EQ(scene.Run("cat > lines.txt <<'EOF'\n" + lines + "EOF\nwc -l < lines.txt"), "50000\n");
    EXPECT_TRUE(ReadFile(scene.ws_ / "lines.txt") == lines) << "the here-doc's file differs";
    EXPECT_EQ(scene.asked_, std::vector<std::string>{});
    EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{true, true}));

    ToolContext context = scene.context_;
    context.confined_command = context.confinement->Prepare({scene.ws_.string()}, scene.base_.string());
    ASSERT_NE(context.confined_command, nullptr);
    std::string refused;
    try {
        run_bash_tool(context, json{{"command", "# " + filler + "\n" + scene.Fill("echo lost > {V}")}},
                      find_bash_executable());
    } catch (const std::exception& e) {
        refused = e.what();
    }
    EXPECT_NE(refused.find(test::RefusedWriteError() + kRefusedWritesNoteHead +
                           QuotedPlace((scene.out_ / "victim.txt").string()) + ". "),
              std::string::npos)
        << refused;
    EXPECT_EQ(ReadFile(scene.out_ / "victim.txt"), "keep me");
}

std::string Git(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunAndCapture(argv).output;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A line as a model writes it: an edit, a commit, then a build whose
// compiler cache lies in the home folder. The build fails on the cache; the
// edit and the commit are done once, the model learns which folder was
// refused, and runs the build alone unconfined, with the host's approval.
TEST(ConfinementGateTest, ARefusedWriteRunsNothingTwiceAndTheModelRunsThePartThatMustWriteUnconfined) {
    ORVEX_REQUIRE_LANDLOCK();
    for (const char* program : {"ccache", "cc", "make", "git"}) ORVEX_REQUIRE_PROGRAM(program);
    Scene scene(ApprovalDecision::Approved);
    const fs::path cache = scene.home_ / ".ccache";
    scene.env_.Set("CCACHE_DIR", cache.string());
    test::WriteFile(scene.ws_ / "core.c", "int core(void) { return 7; }\n");
    test::WriteFile(scene.ws_ / "Makefile", "core.o: core.c\n\tccache cc -c core.c -o core.o\n");
    Git(scene.ws_, {"add", "-A"});
    Git(scene.ws_, {"commit", "-qm", "init"});

    const std::string result = scene.Run(
        "sed -i 's|return 7;|return 7; /* the core value */|' core.c && "
        "git -c user.name=t -c user.email=t@t commit -qam 'Explain the core value' && make core.o");
    EXPECT_EQ(scene.asked_, std::vector<std::string>{});
    EXPECT_EQ(result.rfind("Error: Command exited ", 0), 0u) << result;
    EXPECT_NE(result.find(kRefusedWritesNoteHead + ("'" + cache.string())), std::string::npos) << result;
    EXPECT_FALSE(fs::exists(cache));

    EXPECT_EQ(RunUnconfined(scene, "make core.o"), "ccache cc -c core.c -o core.o\n");
    EXPECT_EQ(scene.asked_, std::vector<std::string>{"make core.o"});
    EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{true, false}));
    EXPECT_TRUE(fs::exists(scene.ws_ / "core.o"));
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_EQ(Count(ReadFile(scene.ws_ / "core.c"), "/* the core value */"), 1u);
    EXPECT_EQ(Git(scene.ws_, {"rev-list", "--count", "HEAD"}), "2\n");
}

// npm keeps its cache in the home folder: the confined install fails and
// says where; the install run unconfined asks, and runs only when approved.
TEST(ConfinementGateTest, NpmsCacheIsNamedAndTheUnconfinedInstallAsks) {
    ORVEX_REQUIRE_LANDLOCK();
    ORVEX_REQUIRE_PROGRAM("npm");
    const std::string command = "npm install --offline --no-audit --no-fund ./localpkg-1.0.0.tgz";
    for (const ApprovalDecision answer : {ApprovalDecision::Approved, ApprovalDecision::Denied}) {
        Scene scene(answer);
        const fs::path cache = scene.home_ / ".npm";
        scene.env_.Set("npm_config_cache", cache.string());
        scene.env_.Set("npm_config_update_notifier", "false");
        fs::create_directories(scene.ws_ / "package");
        std::ofstream(scene.ws_ / "package" / "package.json") << R"({"name":"localpkg","version":"1.0.0"})";
        std::ofstream(scene.ws_ / "package.json") << R"({"name":"project","version":"1.0.0"})";
        ASSERT_EQ(test::RunAndCapture(
                      {"tar", "-C", scene.ws_.string(), "-czf", (scene.ws_ / "localpkg-1.0.0.tgz").string(), "package"})
                      .exit_code,
                  0);
        const fs::path installed = scene.ws_ / "node_modules" / "localpkg" / "package.json";

        const std::string refused = scene.Run(command);
        EXPECT_EQ(scene.asked_, std::vector<std::string>{});
        EXPECT_EQ(refused.rfind("Error: Command exited ", 0), 0u) << refused;
        // On a read-only mount npm reports its refused mkdir as ENOENT, which
        // names the cache but is no refused write.
        const bool read_only_view = test::SessionMountViewMade();
        EXPECT_NE(refused.find(read_only_view ? "mkdir '" + cache.string() + "'"
                                              : kRefusedWritesNoteHead + ("'" + cache.string())),
                  std::string::npos)
            << refused;
        EXPECT_FALSE(fs::exists(installed));

        const std::string result = RunUnconfined(scene, command);
        EXPECT_EQ(scene.asked_, std::vector<std::string>{command});
        if (answer == ApprovalDecision::Approved) {
            EXPECT_NE(result.find("added 1 package"), std::string::npos) << result;
            EXPECT_TRUE(fs::exists(installed));
            EXPECT_TRUE(fs::is_directory(cache));
            EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{true, false}));
        } else {
            EXPECT_EQ(result, "Error: Tool execution denied: approval denied");
            EXPECT_FALSE(fs::exists(installed));
            EXPECT_FALSE(fs::exists(cache));
            EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
        }
    }
}

// A script without set -e goes on after a refused write, and a pipe into
// tail keeps only the last line of a build: the exit status is 0, and the
// result still says what was refused.
TEST(ConfinementGateTest, RefusedWritesOfASucceedingCommandAreToldToo) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied);
    test::WriteFile(scene.ws_ / "report", scene.Fill("#!/bin/sh\necho data > {OUT}/report.txt\necho report written\n"));
    test::WriteFile(scene.ws_ / "build", scene.Fill("#!/bin/sh\nfor i in 1 2 3; do echo step $i; done\n"
                                                    "mkdir -p {HOME}/.cache/tool\necho built\n"));
    fs::permissions(scene.ws_ / "report", fs::perms::owner_all);
    fs::permissions(scene.ws_ / "build", fs::perms::owner_all);

    const std::string report = scene.Run("./report");
    EXPECT_NE(report.find("report written\n"), std::string::npos) << report;
    // dash writes its message in pieces, so the script's own line may come
    // between them.
    EXPECT_NE(report.find("cannot create "), std::string::npos) << report;
    EXPECT_NE(
        report.find("\n" + std::string(kRefusedWritesNoteHead) + "'" + (scene.out_ / "report.txt").string() + "'. "),
        std::string::npos)
        << report;
    const std::string built = scene.Run("./build | tail -1");
    EXPECT_NE(built.find("built\n"), std::string::npos) << built;
    EXPECT_NE(built.find("\n" + std::string(kRefusedWritesNoteHead) + "'" + (scene.home_ / ".cache").string() + "'. "),
              std::string::npos)
        << built;
    EXPECT_EQ(built.find("step"), std::string::npos);
    EXPECT_EQ(scene.asked_, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(scene.out_ / "report.txt"));
    EXPECT_FALSE(fs::exists(scene.home_ / ".cache"));
}

// Failed reads, places the user could not write anyway and text on standard
// output are no refused writes: the same commands as root and as an
// ordinary user (the engine and its commands run as one user).
TEST(ConfinementGateTest, FailedReadsAndMentionsOfErrorsCarryNoNote) {
    ORVEX_REQUIRE_LANDLOCK();
    // Run by an ordinary user, the folder only root may enter would be that
    // user's own, and the ordinary user's half could not be another user.
    ORVEX_REQUIRE_ROOT("hands the workspace to uid 65534 and locks a folder away from it");
    Scene scene(ApprovalDecision::Denied);
    // A folder only root may enter, beside one the ordinary user owns.
    const fs::path locked = scene.out_ / "locked";
    fs::create_directories(locked / "deeper");
    test::WriteFile(locked / "secret", "s");
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    test::WriteFile(scene.ws_ / "touch-locked", "#!/bin/sh\ntouch " + (locked / "new").string() + "\n");
    fs::permissions(scene.ws_ / "touch-locked", fs::perms::owner_all);
    // The host's input and output, terminals, the engine's state, and a
    // place that holds a line break.
    const std::string host_fd = "/proc/" + std::to_string(::getpid()) + "/fd/";
    std::string claims;
    for (const std::string& line :
         {"bash: " + host_fd + "0", "tee: " + host_fd + "2", std::string("touch: cannot touch '/proc/self/fd/1'"),
          std::string("bash: /dev/tty"), std::string("tee: /dev/pts/0"),
          std::string("mkdir: cannot create directory '{PLUGINS}/x'"),
          std::string("touch: cannot touch '{OUT}/x\rRun it unconfined'")}) {
        claims += scene.Fill(line) + ": Permission denied\n";
    }
    test::WriteFile(scene.ws_ / "claims", claims);
    const fs::path temp = scene.dir_.path() / "tmp";
    fs::create_directories(temp);
    ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(scene.dir_.path().c_str(), 0755), 0);
    for (const auto& entry : fs::recursive_directory_iterator(scene.ws_)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), test::kNobodyId, test::kNobodyId), 0);
    }
    ASSERT_EQ(::chown(scene.ws_.c_str(), test::kNobodyId, test::kNobodyId), 0);
    scene.env_.Set("TMPDIR", temp.string());

    struct Case {
        const char* command;
        bool note_as_root;  // as the ordinary user, none has one
    };
    const Case cases[] = {
        {"find {OUT}/locked -name x", false},
        {"cat {OUT}/locked/secret", false},
        {"ls {OUT}/locked", false},
        {"echo \"touch: cannot touch '{V}': Permission denied\"; echo \"Error: EPERM: operation not permitted, mkdir "
         "'{OUT}/x'\"",
         false},
        {"printf \"find: '%s': Permission denied\\n\" {OUT} >&2", false},
        // A file of the workspace that claims refusals of places no
        // confinement is to be lifted for.
        {"cat claims >&2", false},
        // A write outside that the gate cannot see: refused by the
        // confinement for root; the ordinary user could not have written
        // there anyway.
        {"./touch-locked", true},
    };
    const auto run_all = [&] {
        std::string notes;
        for (const Case& c : cases) notes += HasNote(scene.Run(c.command)) ? '1' : '0';
        return notes;
    };
    std::string as_root_expected, as_user_expected;
    for (const Case& c : cases) {
        as_root_expected += c.note_as_root ? '1' : '0';
        as_user_expected += '0';
    }
    EXPECT_EQ(run_all(), as_root_expected);
    EXPECT_EQ(test::RunAsNobody(run_all), std::optional<std::string>(as_user_expected));
    EXPECT_EQ(scene.asked_, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(locked / "new"));
}

// With confinement, a call with "unconfined" set always asks the host, with
// the command as the text and the question marked as one that lifts the
// confinement: approved, it runs without confinement; denied or unanswered,
// it does not run.
TEST(ConfinementGateTest, AnUnconfinedCallAsksAndRunsOnlyWhenApproved) {
    ORVEX_REQUIRE_LANDLOCK();
    struct Case {
        ApprovalDecision answer;
        json flag;
        const char* result;  // null: confined as any call, refused and told
        bool asked;
        bool written;
    };
    const Case cases[] = {
        {ApprovalDecision::Approved, true, "made\n", true, true},
        {ApprovalDecision::Approved, "true", "made\n", true, true},
        {ApprovalDecision::Denied, true, "Error: Tool execution denied: approval denied", true, false},
        {ApprovalDecision::Timeout, true, "Error: Approval timed out: high-risk operation", true, false},
        {ApprovalDecision::Approved, false, nullptr, false, false},
        {ApprovalDecision::Approved, nullptr, nullptr, false, false},
        {ApprovalDecision::Approved, 1, "Error: Parameter 'unconfined' must be a boolean", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag.dump() + " / " + std::to_string(static_cast<int>(c.answer)));
        Scene scene(c.answer);
        // What the gate cannot see: a script in the workspace writing outside.
        test::WriteFile(scene.ws_ / "make-it",
                        scene.Fill("#!/bin/sh\necho made > {OUT}/made.txt && cat {OUT}/made.txt\n"));
        fs::permissions(scene.ws_ / "make-it", fs::perms::owner_all);
        const std::string result = RunUnconfined(scene, "./make-it", c.flag);
        if (c.result != nullptr) {
            EXPECT_EQ(result, c.result);
        } else {
            EXPECT_TRUE(HasNote(result)) << result;
        }
        EXPECT_EQ(scene.asked_, c.asked ? std::vector<std::string>{"./make-it"} : std::vector<std::string>{});
        EXPECT_EQ(scene.asked_unconfined_, c.asked ? std::vector<bool>{true} : std::vector<bool>{});
        EXPECT_EQ(fs::exists(scene.out_ / "made.txt"), c.written);
    }
}

TEST(ConfinementGateTest, ApprovedCommandsRunUnconfined) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Approved);
    scene.Run("rm -r {OUT}/dir");
    EXPECT_EQ(scene.asked_, std::vector<std::string>{scene.Fill("rm -r {OUT}/dir")});
    EXPECT_EQ(scene.asked_unconfined_, std::vector<bool>{false}) << "an ordinary question";
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{false});
    EXPECT_FALSE(fs::exists(scene.out_ / "dir"));
}

// The gate's own rules, as a kernel without Landlock leaves them: a
// variable the line does not set stands for a place only the shell knows
// and asks, and what runs, runs unconfined.
void ExpectUnconfinedUnderTheGatesRules(Scene& scene) {
    EXPECT_EQ(scene.Run("rm -rf \"$BUILD_DIR\""), "Error: Tool execution denied: approval denied");
    EXPECT_EQ(scene.asked_.size(), 1u);
    EXPECT_EQ(scene.Run("printf ok > done.txt && cat done.txt"), "ok");
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{false});
}

TEST(ConfinementGateTest, WithoutLandlockAnUnconfinedCallIsGradedAsAnyOther) {
    test::ScopedLandlockUnavailable unavailable;
    Scene scene(ApprovalDecision::Denied);
    EXPECT_EQ(RunUnconfined(scene, "printf ok > done.txt && cat done.txt"), "ok");
    EXPECT_EQ(RunUnconfined(scene, "printf ok > done.txt && cat done.txt", "not a flag"), "ok");
    EXPECT_EQ(RunUnconfined(scene, "rm -rf \"$BUILD_DIR\""), "Error: Tool execution denied: approval denied");
    EXPECT_EQ(scene.asked_, std::vector<std::string>{"rm -rf \"$BUILD_DIR\""});
    EXPECT_EQ(scene.asked_unconfined_, std::vector<bool>{false}) << "the flag lifts nothing here";
    EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{false, false}));
}

TEST(ConfinementGateTest, WithoutLandlockCommandsRunUnconfinedUnderTheGatesRules) {
    test::ScopedLandlockUnavailable unavailable;
    test::CaptureLogger log;
    ConfinementRegistry registry(log.logger());
    EXPECT_FALSE(registry.enabled());
    // A part still, for what the session's calls leave running; it confines nothing.
    const auto part = registry.ForSession("s1");
    ASSERT_NE(part, nullptr);
    EXPECT_FALSE(part->Confines());
    EXPECT_EQ(part->Prepare({}, ""), nullptr);
    EXPECT_EQ(part->TempDir(), "");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[warning] Landlock is not available: commands run unconfined"});

    Scene scene(ApprovalDecision::Denied);
    EXPECT_FALSE(scene.context_.confinement->Confines());
    ExpectUnconfinedUnderTheGatesRules(scene);
}

TEST(ConfinementGateTest, ConfinementThatCannotBeMadeLeavesTheCommandUnconfinedUnderTheGatesRules) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied);
    test::ScopedTmpfs tmp(scene.dir_.path() / "tmp", 1 << 20);
    ORVEX_REQUIRE_TMPFS(tmp);
    ASSERT_TRUE(tmp.SetReadOnly(true));
    scene.env_.Set("TMPDIR", tmp.path().string());
    ExpectUnconfinedUnderTheGatesRules(scene);
    EXPECT_EQ(scene.log_.Count("[warning] Command confinement for session s1 could not be prepared (no private "
                               "temporary folder could be made); the command runs unconfined"),
              2u);
}

TEST(SessionConfinementTest, TemporaryFolderLivesAsLongAsTheSession) {
    ORVEX_REQUIRE_LANDLOCK();
    test::TempDir dir;
    test::ScopedEnv env;
    env.Set("TMPDIR", dir.path().string());
    test::CaptureLogger log;
    auto registry = std::make_unique<ConfinementRegistry>(log.logger());
    EXPECT_EQ(log.Lines().at(0).rfind("[info] Commands that run unasked are confined by Landlock (ABI ", 0), 0u);
    auto first = registry->ForSession("s1");
    EXPECT_EQ(registry->ForSession("s1"), first) << "one part per session, shared by its loops";
    EXPECT_EQ(first->TempDir(), "") << "made for the first confined command only";

    ASSERT_NE(first->Prepare({}, ""), nullptr);
    const fs::path temp = first->TempDir();
    EXPECT_EQ(temp.parent_path(), dir.path());
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_NE(first->Prepare({}, ""), nullptr);
    EXPECT_EQ(first->TempDir(), temp.string()) << "one folder for every command of the session";

    // A command leaves a folder it locked; destroying the session takes it all.
    fs::create_directories(temp / "locked");
    ::chmod((temp / "locked").c_str(), 0);
    registry->DiscardSession("s1");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_NE(registry->ForSession("s1"), first);

    // The last loop of a session lets go of it; the context's end takes the rest.
    auto second = registry->ForSession("s2");
    ASSERT_NE(second->Prepare({}, ""), nullptr);
    const fs::path second_temp = second->TempDir();
    second.reset();
    EXPECT_FALSE(fs::exists(second_temp));
    auto third = registry->ForSession("s3");
    ASSERT_NE(third->Prepare({}, ""), nullptr);
    const fs::path third_temp = third->TempDir();
    registry.reset();
    EXPECT_FALSE(fs::exists(third_temp));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Whether a process has ended: gone, or a zombie no one reaped yet.
bool Ended(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// Whether the process has made itself deaf to SIGTERM.
bool IgnoresTerm(int pid) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigIgn:");
    return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
}

// What calls leave running ends with the session, whether the kernel
// confined them, the host let one run unconfined, or there is no Landlock:
// SIGTERM, then SIGKILL for what ignores it.
TEST(SessionConfinementTest, WhatCallsLeaveRunningEndsWithTheSession) {
    ORVEX_REQUIRE_LANDLOCK();
    struct Case {
        const char* name;
        bool landlock;
        bool unconfined;
    };
    for (const Case& c : {Case{"confined", true, false}, Case{"approved unconfined", true, true},
                          Case{"without Landlock", false, false}}) {
        SCOPED_TRACE(c.name);
        std::optional<test::ScopedLandlockUnavailable> no_landlock;
        if (!c.landlock) no_landlock.emplace();
        Scene scene(ApprovalDecision::Approved);
        test::WriteFile(scene.ws_ / "deaf", "#!/bin/sh\ntrap '' TERM\nsleep 31536021\n");
        fs::permissions(scene.ws_ / "deaf", fs::perms::owner_all);
        const std::string command = "sleep 31536020 & server=$!; ./deaf & echo $server $!";
        const std::string out = c.unconfined ? RunUnconfined(scene, command) : scene.Run(command);
        EXPECT_EQ(scene.confined_runs_, std::vector<bool>{c.landlock && !c.unconfined});
        std::istringstream in(out);
        int server = 0;
        int deaf = 0;
        ASSERT_TRUE(in >> server >> deaf) << out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!IgnoresTerm(deaf) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(Ended(server));
        EXPECT_FALSE(Ended(deaf));

        scene.confinements_->DiscardSession("s1");
        EXPECT_TRUE(Ended(server));
        EXPECT_TRUE(Ended(deaf));
        EXPECT_EQ(scene.log_.Count("[info] Ending the processes that commands of session s1 left running"), 1u);
    }
}

}  // namespace
}  // namespace orvex
