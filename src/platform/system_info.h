// Facts about the running system.
#pragma once

#include <string>

namespace orvex {

// The kernel's name as the system reports it ("Linux"); empty when unknown.
std::string KernelName();

// This process's id. A process forked from this one has another.
int CurrentProcessId();

}  // namespace orvex
