// Hints to the kernel about how the library uses large buffers.
#pragma once

#include <cstddef>

namespace orvex {

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [data, data + size): a large buffer about to be filled then takes a few
// dozen page faults instead of thousands. Harmless where unsupported.
void AdviseHugePages(void* data, size_t size);

}  // namespace orvex
