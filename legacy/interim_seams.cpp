// A stand-in for the older agent until its class lands; this file goes then.
#include "legacy/context.h"

namespace orvex::legacy {

// A placeholder that is never dereferenced, so that the session exports see
// the agent as created.
std::shared_ptr<Agent> MakeAgent(Context&, const std::string&, std::shared_ptr<SessionManager>) {
    static char placeholder;
    return std::shared_ptr<Agent>(std::shared_ptr<Agent>(), reinterpret_cast<Agent*>(&placeholder));
}

}  // namespace orvex::legacy
