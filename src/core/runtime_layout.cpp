#include "core/runtime_layout.h"


#include <cerrno>

#include <cstdio>
#include <iostream>

#include "core/identity_defaults.h"
#include "platform/fd_io.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace orvex {

const char* const kIdentityFileNames[3] = {"SOUL.md", "IDENTITY.md", "USER.md"};

namespace {

const char* DefaultTextFor(size_t index) {
    switch (index) {
        case 0: return kDefaultSoul;
        case 1: return kDefaultIdentity;
        default: return kDefaultUser;
    }
}

void Out(const std::string& line) { std::cout << line << std::endl; }
void Err(const std::string& line) { std::cerr << line << std::endl; }

// The path in double quotes with embedded quotes and backslashes escaped.
std::string Quoted(const fs::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool Exists(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw fs::filesystem_error("exists", p, ec);
    }
    return fs::exists(st);
}

}  // namespace

bool EnsureRuntimeLayout(const fs::path& base) {
    if (Exists(base)) {
        Out("[SDK] Base directory already exists");
    } else {
        Out("[SDK] Base directory not found at: " + Quoted(base));
        try {
            CreatePrivateDirectories(base);
        } catch (const std::exception& e) {
            Err(std::string("[SDK] Failed to create base directory: ") + e.what());
            return false;
        }
        Out("[SDK] Created base directory");
    }

    bool missing = false;
    for (const char* name : kIdentityFileNames) {
        if (!Exists(base / name)) {
            Out(std::string("[SDK] Missing identity file: ") + name);
            missing = true;
        }
    }
    if (!missing) {
        Out("[SDK] Identity files already initialized");
        return true;
    }
    Out("[SDK] Initializing identity files...");
    if (WriteDefaultIdentityFiles(base)) {
        Out("[SDK] Identity files setup complete!");
        return true;
    }
    Err("[SDK] Failed to create identity files");
    return false;
}

bool WriteDefaultIdentityFiles(const fs::path& base) {
    CreatePrivateDirectories(base);
    for (size_t i = 0; i < 3; ++i) {
        if (!WriteFileIfMissing(base, kIdentityFileNames[i], DefaultTextFor(i))) {
            Err(std::string("Failed to create ") + kIdentityFileNames[i]);
            return false;
        }
    }
    return true;
}

bool WriteFileIfMissing(const fs::path& directory, const std::string& name,
                        const std::string& text) {
    try {
        fs::path target = directory / name;
        if (Exists(target)) {
            Out("[SDK] File already exists, skipping: " + name);
            return true;
        }
        // Created 0600: the identity files describe the user.
        UniqueFd fd = CreatePrivateFile(target, /*exclusive=*/false);
        if (!fd.valid()) {
            Err("Failed to open file for writing: " + Quoted(target));
            return false;
        }
        if (!WriteFully(fd.get(), text.data(), text.size()) || !fd.close()) {
            throw fs::filesystem_error("write", target,
                                       std::error_code(errno, std::generic_category()));
        }
        Out("[SDK] Created file: " + name);
        return true;
    } catch (const std::exception& e) {
        Err("Failed to create file " + name + ": " + e.what());
        return false;
    }
}

}  // namespace orvex
