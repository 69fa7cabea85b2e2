// The main agent's system prompt and per-turn user message, the runtimes the
// host declared, and the pieces the subagent prompts share with them.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace orvex {

// One Python or Node runtime the host declared.
struct RuntimeEntry {
    std::string version;   // may be empty
    bool managed = false;  // installed in an isolated directory for the SDK
    std::string path;      // absolute path of the interpreter binary, UTF-8
    std::string dir;       // Python: venv directory; Node: package workspace; may be empty
};

// The declared runtimes of one agent. Host threads declare while turns read,
// so both lists sit behind one lock and readers take a copy.
class DeclaredRuntimes {
  public:
    struct Snapshot {
        std::vector<RuntimeEntry> python;
        std::vector<RuntimeEntry> node;
    };

    // Replaces the entry with the same managed flag in place, or appends one.
    void SetPython(bool managed, const std::string& version, const std::string& path, const std::string& venv_dir);
    void SetNode(bool managed, const std::string& version, const std::string& path, const std::string& workspace_dir);
    Snapshot Get() const;

  private:
    mutable std::mutex mutex_;
    Snapshot lists_;
};

// Replaces the first entry whose managed flag matches, or appends a new one.
void declare_runtime(std::vector<RuntimeEntry>& list, bool managed, const std::string& version, const std::string& path,
                     const std::string& dir);

// The platform name the prompts state ("win32", "linux", "darwin").
const char* prompt_platform_name();

// The root a runtime binary was installed under: the binary's folder, then two
// parents up (R/python/3.12/python.exe -> R). A Unix layout keeps the
// interpreter in a "bin" folder, which is stepped over first
// (R/python/3.12/bin/python3 -> R). Backslash-separated paths follow the
// Windows rule. Empty when the path has too few levels.
std::string runtime_install_root(const std::string& binary_path);

// The "Available Runtimes" section; empty when both lists are empty.
std::string build_runtimes_section(const std::vector<RuntimeEntry>& python_runtimes,
                                   const std::vector<RuntimeEntry>& node_runtimes);

// The whole text of base_dir/name, decoded as DecodeDocumentText does (by
// its byte-order mark, else UTF-8, else Windows-1252); empty when the file is
// missing, unreadable or anything fails.
std::string read_identity_file(const std::filesystem::path& base_dir, const std::string& name);

// Texts derived from the base and workspace directories, all UTF-8.
struct PromptPaths {
    std::string base;              // base directory
    std::string ws;                // workspace directory
    std::string temp_dir;          // workspace joined with ".temp"
    std::string user_memory_file;  // base + "/MEMORY.md"
    std::string ws_memory_dir;     // ws + "/.memory/"
    std::string skills_dir;        // base + "/skills/"

    static PromptPaths From(const std::filesystem::path& base_dir, const std::filesystem::path& workspace);
};

// A path as UTF-8 text.
std::string path_text(const std::filesystem::path& path);

// The main agent's system prompt. `runtimes_section` is placed last as given.
std::string build_main_system_prompt(const std::filesystem::path& base_dir, const std::filesystem::path& workspace,
                                     const std::string& custom_text, const std::string& runtimes_section);

// The main agent's user message: the user-context reminder (user info and
// identity files on the first turn, time, memory and skills reminder,
// automation rules) followed by the query in <user_query>.
std::string build_main_user_message(const std::filesystem::path& base_dir, const std::filesystem::path& workspace,
                                    const std::string& query, bool first_turn, bool automation);

}  // namespace orvex
