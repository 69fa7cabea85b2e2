// Writes a file's bytes exactly, creating its parent folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace orvex::test {

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace orvex::test
