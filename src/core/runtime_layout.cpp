#include "core/runtime_layout.h"

#include <cstdint>
#include <cstdio>
#include <iostream>

#include "core/identity_defaults.h"
#include "core/utils.h"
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

// What lies under an identity file's name, the name itself and not what a
// link points to: a link, dangling or not, is someone's and counts as there.
// A file left empty by a write that failed (a full disk) counts as missing.
enum class IdentityFile { Missing, Empty, Present };

IdentityFile StateOf(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw fs::filesystem_error("exists", p, ec);
    }
    if (!fs::exists(st)) return IdentityFile::Missing;
    if (fs::is_regular_file(st)) {
        const uintmax_t size = fs::file_size(p, ec);
        if (!ec && size == 0) return IdentityFile::Empty;
    }
    return IdentityFile::Present;
}

const char* ReplaceFailure(ReplaceResult result) {
    switch (result) {
        case ReplaceResult::WriteFailed:
            return "the text could not be written";
        case ReplaceResult::TargetIsDirectory:
            return "a directory is in the way";
        case ReplaceResult::RenameFailed:
            return "the file could not be moved into place";
        default:
            return "the file could not be made";
    }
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
        switch (StateOf(base / name)) {
            case IdentityFile::Missing:
                Out(std::string("[SDK] Missing identity file: ") + name);
                missing = true;
                break;
            case IdentityFile::Empty:
                Out(std::string("[SDK] Empty identity file: ") + name);
                missing = true;
                break;
            case IdentityFile::Present:
                break;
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
        if (StateOf(target) == IdentityFile::Present) {
            Out("[SDK] File already exists, skipping: " + name);
            return true;
        }
        // A new file beside the target, renamed over it once whole: a write
        // that fails (a full disk) leaves no empty file behind, and the
        // rename replaces the name itself, never a file a link points to.
        // Created 0600: the identity files describe the user.
        const ReplaceResult result = ReplaceFileAtomically(
            target, [&] { return (directory / ("." + name + ".tmp-" + RandomHexString(8))).string(); },
            [&](int fd) { return WriteFully(fd, text.data(), text.size()) && SyncFd(fd); });
        if (result == ReplaceResult::CreateFailed) {
            Err("Failed to open file for writing: " + Quoted(target));
            return false;
        }
        if (result != ReplaceResult::Ok) {
            Err("Failed to create file " + name + ": " + ReplaceFailure(result));
            return false;
        }
        Out("[SDK] Created file: " + name);
        return true;
    } catch (const std::exception& e) {
        Err("Failed to create file " + name + ": " + e.what());
        return false;
    }
}

}  // namespace orvex
