// The home directory the system's account database gives the current user.
#pragma once

#include <string>

namespace orvex {

// Empty when the account has none or cannot be looked up.
std::string AccountHomeDirectory();

}  // namespace orvex
