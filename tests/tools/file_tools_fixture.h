// A temporary tree for the file-tool tests, and helpers to call the tools.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex::test {

class FileToolsTest : public ::testing::Test {
protected:
    // The canonical root, as the tools report resolved paths.
    std::filesystem::path root() const { return std::filesystem::canonical(dir_.path()); }
    std::string at(const std::string& relative) const { return (root() / relative).string(); }

    std::filesystem::path make_file(const std::string& relative, const std::string& bytes) const {
        const auto path = root() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string bytes_of(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Names of the entries directly in a directory.
    static std::vector<std::string> entries(const std::filesystem::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    ToolRegistry::ToolContext context;

    // A stop that comes after `calls` checks.
    void stop_after(int calls) {
        auto left = std::make_shared<int>(calls);
        context.is_cancelled = [left] { return (*left)-- <= 0; };
    }

    static nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

private:
    TempDir dir_;
};

// Runs code with the process's current directory set to `dir`.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// The message of what `fn` throws, or "" when it does not throw.
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Output of a shell command (empty when it cannot run).
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline bool have_program(const std::string& name) {
    return !run_command("command -v " + name + " 2>/dev/null").empty();
}

// A tree of `files` (a few hundred) ASCII text files for checking Glob and Grep against
// find and rg: nested and hidden directories, names in mixed case, CRLF and
// BOM files, long lines, binary files (a zero byte at the start), a link to
// a directory and a FIFO (neither is searched).
inline void generate_tree(const std::filesystem::path& root, unsigned seed, int files = 360) {
    namespace fs = std::filesystem;
    std::mt19937 rng(seed);
    const auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
    const char* const dirs[] = {"src", "src/core", "src/Core/deep", "lib", "lib/x/y/z", ".hidden", "docs", "Src2"};
    const char* const stems[] = {"main", "Util", "README", "data", "test_x", ".dot", "a-b", "Needle"};
    const char* const exts[] = {".cpp", ".CPP", ".h", ".txt", ".md", "", ".Cpp"};
    const char* const words[] = {"alpha", "needle", "NEEDLE", "NeEdLe", "need le", "a.b(c)[d]", "x*y+z?",
                                 "beta gamma", "tab\there", "needles", "", "   ", "end."};
    std::set<std::string> used;
    for (int i = 0; i < files; ++i) {
        const std::string dir = i < 40 ? "" : std::string(pick(dirs)) + "/";
        const std::string name = dir + pick(stems) + std::to_string(rng() % 50) + pick(exts);
        if (!used.insert(name).second) continue;
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::string text;
        const int kind = static_cast<int>(rng() % 10);
        if (kind == 0) text += "\xEF\xBB\xBF";
        if (kind == 1) text += std::string("\0binary ", 8);
        const int lines = static_cast<int>(rng() % 40);
        const char* eol = kind == 2 ? "\r\n" : "\n";
        for (int l = 0; l < lines; ++l) {
            const int count = static_cast<int>(rng() % 5);
            for (int w = 0; w < count; ++w) text += std::string(pick(words)) + " ";
            if (rng() % 50 == 0) text.append(3000, 'L').append("needle");
            text += eol;
        }
        if (rng() % 3 == 0 && !text.empty()) text.pop_back();  // no final line feed
        std::ofstream(path, std::ios::binary) << text;
    }
    fs::create_directory_symlink(root / "src", root / "src_link");
    ::mkfifo((root / "pipe.fifo").c_str(), 0600);
}

}  // namespace orvex::test
