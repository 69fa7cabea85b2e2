// What one caller of a provider (a session's turn loop) keeps from one model
// call to the next: the request body, the response buffers and the transfer
// handles. Each round of a turn sends a body about as large as the last and
// reads a similar reply; reusing the memory spares the allocator from handing
// it back after every call and growing it again for the next.
#pragma once

#include <string>

#include "providers/http_transport.h"

namespace orvex {

class TransferCache {
  public:
    TransferCache() = default;
    TransferCache(const TransferCache&) = delete;
    TransferCache& operator=(const TransferCache&) = delete;

    std::string body;           // the request as sent
    std::string response;       // a whole (not streamed) reply
    std::string stream_buffer;  // received stream bytes not yet consumed
    std::string error_body;     // start of an error status's body
    CurlReuse curl;
};

}  // namespace orvex
