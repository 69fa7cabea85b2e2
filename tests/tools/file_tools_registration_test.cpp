// The file tools registered in a registry and called through its gate.
#include "file_tools_fixture.h"
#include "tools/file_tools.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;

// A named subclass of the shared fixture, so these tests have their own suite name.
class FileToolsRegistrationTest : public test::FileToolsTest {};

// A plain registry gets the five file tools in a fixed order. None is deferred or marked for a
// user response, and every schema is an object.
TEST_F(FileToolsRegistrationTest, RegistersFiveToolsInOrder) {
    ToolRegistry registry(nullptr, root());
    RegisterFileTools(registry);
    const auto definitions = registry.GetToolDefinitions();
    std::vector<std::string> names;
    for (const auto& d : definitions) {
        names.push_back(d.name);
        EXPECT_FALSE(d.user_response);
        EXPECT_FALSE(d.deferred);
        EXPECT_EQ(d.parameters["type"], "object");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Read", "Write", "Patch", "Glob", "Grep"}));
    EXPECT_EQ(definitions[0].description.rfind("Read file contents with optional pagination.", 0), 0u);
    EXPECT_EQ(definitions[0].parameters["required"], json({"path"}));
    EXPECT_EQ(definitions[1].parameters["required"], json({"path", "content"}));
    EXPECT_EQ(definitions[1].parameters["properties"]["mode"]["enum"], json({"write", "append", "prepend"}));
    EXPECT_EQ(definitions[2].parameters["required"], json({"mode"}));
    EXPECT_EQ(definitions[2].parameters["properties"]["mode"]["default"], "replace");
    EXPECT_EQ(definitions[3].parameters["required"], json({"pattern"}));
    EXPECT_EQ(definitions[4].parameters["properties"]["output_mode"]["enum"], json({"content", "files_only", "count"}));
}

// The gate judges the path the tool acts on: a link inside the allowed root
// that leads outside it is judged by where it leads.
TEST_F(FileToolsRegistrationTest, GateJudgesTheResolvedPath) {
    // victim.txt lies outside the allowed root but can be reached through the "escape" link
    // created inside it.
    test::TempDir outside;
    std::ofstream(outside.path() / "victim.txt") << "keep";
    fs::create_directory_symlink(outside.path(), root() / "escape");
    make_file("inside.txt", "hello");

    ToolRegistry registry(nullptr, root());
    RegisterFileTools(registry);
    context.workspace_dir = at(".");
    // Tool names are matched without regard to case: "read" runs Read.
    EXPECT_EQ(registry.Execute(context, "read", {{"path", at("inside.txt")}}), "hello");
    EXPECT_EQ(registry.Execute(context, "Write", {{"path", at("new.txt")}, {"content", "n"}}),
              "Successfully wrote to file: " + at("new.txt"));
    // The path is judged by where the link leads, outside the root, so the write is denied and
    // victim.txt is not touched.
    EXPECT_EQ(error_of([&] { registry.Execute(context, "Write", {{"path", at("escape/victim.txt")}, {"content", "x"}}); }),
              "Tool execution denied: high-risk operation requires approval");
    EXPECT_EQ(bytes_of(outside.path() / "victim.txt"), "keep");
    {
        // Relative paths resolve against the process's directory for both.
        test::ScopedCwd cwd(outside.path());
        // A relative path is resolved against the process's directory (outside the root) both by
        // the gate and by the tool, so the patch is denied and victim.txt keeps its content.
        EXPECT_EQ(error_of([&] { registry.Execute(context, "Patch", {{"path", "victim.txt"}, {"old_string", "keep"},
                                                                      {"new_string", "x"}}); }),
                  "Tool execution denied: high-risk operation requires approval");
    }
    EXPECT_EQ(bytes_of(outside.path() / "victim.txt"), "keep");
}

}  // namespace
}  // namespace orvex
