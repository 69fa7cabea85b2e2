// Runs a step when a scope ends, however it ends (a return or a throw).
#pragma once

#include <utility>

namespace orvex {

template <typename Done>
class AtExit {
public:
    explicit AtExit(Done done) : done_(std::move(done)) {}
    ~AtExit() { done_(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    Done done_;
};

}  // namespace orvex
