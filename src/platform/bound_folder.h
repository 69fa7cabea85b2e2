// A folder the engine judged once, held open from then on: whatever uses it
// later (a Landlock rule, a session's mount view, a shell's starting folder)
// goes through its descriptor, never through its path again, so a link or
// another folder put at the path afterwards leads nothing there. Whether the
// path still leads to it is asked, and answered by identity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

namespace orvex {

class BoundFolder {
public:
    // The folder `path` leads to now (a link the path holds at this moment
    // is followed, as the judgment that names the path follows it), opened
    // O_PATH. Null, with the reason in `error`, when it cannot be opened or
    // is no folder.
    static std::shared_ptr<const BoundFolder> Open(const std::string& path, std::string* error);

    // The path as given.
    const std::string& path() const { return path_; }
    // Where the folder lay when it was opened: its path from the root with
    // no link in it.
    const std::string& resolved() const { return resolved_; }
    int fd() const { return fd_.get(); }

    // Whether `path` still leads to this very folder and the folder was not
    // removed. False once the path leads elsewhere (a link, another folder,
    // nothing), and where that cannot be told.
    bool StillThere() const;

private:
    std::string path_;
    std::string resolved_;
    UniqueFd fd_;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

}  // namespace orvex
