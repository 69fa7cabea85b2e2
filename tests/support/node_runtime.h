// Whether a `node` program is on PATH, for tests and benchmarks that compare
// against npm packages (installed under tests/node_modules).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace orvex::test {

inline bool NodeOnPath() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((std::filesystem::path(dir) / "node").c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace orvex::test
