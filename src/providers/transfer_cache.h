// What one caller of a provider (a session's turn loop) keeps from one model
// call to the next: the request body, the response buffers and the transfer
// handles. Each round of a turn sends a body about as large as the last and
// reads a similar reply; reusing the memory spares the allocator from handing
// it back after every call and growing it again for the next.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/message.h"
#include "providers/http_transport.h"

namespace orvex {

// The "messages" array of the last request, kept while the next request's
// list starts with the same message objects: a turn's rounds only append to
// their list, so each round writes just the messages added since the last.
// The messages are held, so a pointer met again is the same message and not
// a new one at a freed one's address; a message is never changed once it is
// in a sent list.
struct WrittenMessages {
    std::vector<MessagePtr> sources;  // the messages written, in list order
    std::string json;                 // "[" and their elements, without the closing "]"
    bool any_element = false;         // the next element needs a comma

    void Clear() {
        sources.clear();
        json.clear();
        any_element = false;
    }
};

class TransferCache {
  public:
    TransferCache() = default;
    TransferCache(const TransferCache&) = delete;
    TransferCache& operator=(const TransferCache&) = delete;

    std::string body;           // the request as sent
    std::string response;       // a whole (not streamed) reply
    std::string stream_buffer;  // received stream bytes not yet consumed
    std::string error_body;     // start of an error status's body
    WrittenMessages messages;   // the last body's messages, written
    CurlReuse curl;
};

}  // namespace orvex
