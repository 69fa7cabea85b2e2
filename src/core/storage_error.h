// A store that could not be written or read: a full or read-only disk, a
// database locked past its busy time-out, a file that cannot be opened. The
// change asked for did not happen; its caller reports the failure.
#pragma once

#include <stdexcept>

namespace orvex {

class StorageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace orvex
