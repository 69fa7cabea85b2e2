#include "browser/browser_tools.h"

namespace orvex {

void RegisterBrowserTools(ToolRegistry&) {}

}  // namespace orvex
