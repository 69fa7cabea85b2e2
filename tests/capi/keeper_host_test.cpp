// liborvex_c's exports as hosts of different kinds drive them around the
// keepers of their shell calls (support/keeper_host.h holds the cases, the
// same for both libraries).
#include "support/keeper_host.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "orvex_c.h"

namespace orvex::test {
namespace {

class NewerLibrary : public HostLibrary {
public:
    NewerLibrary() = default;
    ~NewerLibrary() override { Free(); }
    NewerLibrary(const NewerLibrary&) = delete;
    NewerLibrary& operator=(const NewerLibrary&) = delete;

    bool Open(const std::filesystem::path& base, const std::string& base_url) override {
        ctx_ = orvex_init(base.c_str(), nullptr, nullptr);
        if (ctx_ == nullptr || orvex_set_event_handler(ctx_, &NewerLibrary::on_event, this) != ORVEX_OK) return false;
        const nlohmann::json config = {{"provider", "openai"},
                                       {"baseUrl", base_url},
                                       {"apiKey", "k"},
                                       {"models", {{{"id", "m1"}, {"name", "m1"}}}}};
        return orvex_set_model_config(ctx_, DumpJson(config).c_str()) == ORVEX_OK;
    }

    std::string NewSession(const std::filesystem::path& workspace) override {
        char* id = nullptr;
        if (orvex_session_create(ctx_, "keeper", workspace.c_str(), &id) != ORVEX_OK) return {};
        std::string out = id ? id : "";
        orvex_free_string(id);
        return out;
    }

    bool Turn(const std::string& session) override {
        orvex_message_result_t result{nullptr, nullptr, 0, nullptr};
        const orvex_result_t rc =
            orvex_session_process_message(ctx_, session.c_str(), "go", "openai/m1", nullptr, nullptr, &result);
        orvex_free_string(result.text);
        orvex_free_string(result.session_id);
        orvex_free_string(result.status);
        return rc == ORVEX_OK;
    }

    bool Stop(const std::string& session) override { return orvex_session_stop(ctx_, session.c_str()) == ORVEX_OK; }

    bool Destroy(const std::string& session) override {
        return orvex_session_destroy(ctx_, session.c_str()) == ORVEX_OK;
    }

    bool Free() override {
        orvex_context* ctx = std::exchange(ctx_, nullptr);
        return ctx == nullptr || orvex_free(ctx) == ORVEX_OK;
    }

private:
    static void on_event(const orvex_event_t* event, void* user) {
        auto* self = static_cast<NewerLibrary*>(user);
        if (self->Keep(event->type, event->data)) {
            const nlohmann::json data = nlohmann::json::parse(event->data, nullptr, false);
            const std::string session = data.value("sessionId", "");
            const std::string call = data.value("tool_call_id", "");
            orvex_session_set_approval(self->ctx_, session.c_str(), call.c_str(),
                                       self->Approving() ? ORVEX_APPROVAL_APPROVED : ORVEX_APPROVAL_DENIED);
        }
        orvex_free_event(self->ctx_, event);
    }

    orvex_context* ctx_ = nullptr;
};

// Sessions whose calls left a process running (confined where the kernel
// can): what each costs the host in descriptors, as the README gives it,
// and a session whose call left nothing leaves no keeper, not even a
// zombie.
TEST(KeeperHostNewerTest, EachSessionCostsTheHostTheDescriptorsTheReadmeSays) {
    namespace fs = std::filesystem;
    NewerLibrary library;
    TempDir dir;
    keeper_host::Host host(library, dir.path());
    ASSERT_TRUE(host.Open());
    const auto session_with = [&](const std::string& command) {
        const std::string session = library.NewSession(host.ws);
        EXPECT_FALSE(session.empty());
        host.Enqueue({{"c", "Bash", keeper_host::BashCall(command)}});
        keeper_host::ReturnsOrGiveUp("a turn", [&] { EXPECT_TRUE(library.Turn(session)); });
        return session;
    };
    const auto descriptors = [] {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    // The first prepares what the process keeps (the keeper's image, the
    // model server's connection).
    session_with("sleep 1000 &");
    const int before = descriptors();
    constexpr int kSessions = 20;
    for (int i = 0; i < kSessions; ++i) session_with("sleep 1000 &");
    const int per_session = (descriptors() - before + kSessions / 2) / kSessions;
    // The keeper's pidfd and socket, the rules of a confined session and
    // the two folders it opened (its working directory and its temporary
    // folder), and the wake-up pair of the HTTP client the session keeps
    // for its model; a host that inherits orphans (the first process of a
    // PID namespace, a child subreaper) holds its sessions' scoped
    // processes too.
    int subreaper = 0;
    const bool inherits_orphans =
        ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0);
    const int expected = (LandlockAbiVersion() >= kMinLandlockAbi ? 5 : 2) + 2 +
                         (inherits_orphans && LandlockAbiVersion() >= kLandlockAbiScopes ? 1 : 0);
    EXPECT_EQ(per_session, expected) << "descriptors per session";
    session_with("true");
    keeper_host::WaitUntil([] { return keeper_host::HostZombies().empty(); }, keeper_host::kGoneBound);
    EXPECT_EQ(keeper_host::NamedZombies(), "") << "zombie children of the host";
    host.Free();
}

ORVEX_THREADED_TEST(KeeperHostNewerTest, EachSessionCostsTheHostTheDescriptorsTheReadmeSays);

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(KeeperHostNewer, KeeperHostTest, NewerLibrary);

}  // namespace orvex::test
