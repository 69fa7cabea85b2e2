// The home directory the system's account database gives the current user.
#pragma once

#include <optional>
#include <string>

namespace orvex {

// Empty when the account has none or cannot be looked up.
std::string AccountHomeDirectory();

// The home directory of the account `name`; nullopt when there is no such
// account, it has none, or it cannot be looked up.
std::optional<std::string> AccountHomeDirectoryNamed(const std::string& name);

}  // namespace orvex
