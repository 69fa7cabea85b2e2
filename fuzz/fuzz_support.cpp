/*
 * Replaces a file's content for the fuzz targets, aborting the run when the file cannot be opened
 * or fully written.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

namespace orvex::fuzz {

void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes at `done` until every byte is
    // out; a zero return aborts rather than looping forever.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace orvex::fuzz
