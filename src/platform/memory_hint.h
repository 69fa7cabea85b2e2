// Hints to the kernel about how the library uses large buffers.
#pragma once

#include <cstddef>

namespace orvex {

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [data, data + size): a large buffer about to be filled then takes a few
// dozen page faults instead of thousands. Harmless where unsupported.
void AdviseHugePages(void* data, size_t size);

// For a program whose large buffers come and go (bridgehost relays messages
// of up to 64 MiB): every block of at least `bytes` is mapped on its own and
// handed back to the system when freed. Without this the allocator raises
// that threshold as blocks are freed and keeps their memory, per thread, so
// a few large messages leave the process several times their size.
void ReturnLargeBlocksToSystem(size_t bytes);

}  // namespace orvex
