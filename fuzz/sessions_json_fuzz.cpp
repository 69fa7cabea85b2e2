// The older library's session index: the input is an agent's sessions.json
// (damaged, truncated, odd types, anything). Loading never throws; whatever
// part loads, the next write keeps the original aside when something was
// skipped, and the index it writes loads again whole and unchanged.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "legacy/session_key_store.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> Describe(const orvex::legacy::SessionManager& store) {
    std::vector<std::string> rows;
    for (const auto& entry : store.ListSessions()) {
        rows.push_back(entry.sessionKey + '\n' + entry.sessionId + '\n' + entry.updatedAt + '\n' + entry.createdAt +
                       '\n' + entry.displayName + '\n' + entry.parentSessionKey + '\n' + entry.workspaceDir);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

size_t CopiesAside(const fs::path& dir) {
    size_t copies = 0;
    for (const auto& item : fs::directory_iterator(dir)) {
        const std::string name = item.path().filename().string();
        if (name.rfind("sessions.json.bad-", 0) == 0) {
            ++copies;
        }
    }
    return copies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path dir = orvex::fuzz::ScratchDir() / "sessions";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const std::string original(orvex::fuzz::AsText(data, size));
    {
        std::ofstream out(dir / "sessions.json", std::ios::binary);
        out << original;
    }

    orvex::legacy::SessionManager store(dir, orvex::fuzz::QuietLogger(), "/default");
    for (const auto& entry : store.ListSessions()) FUZZ_CHECK(orvex::legacy::IsStoreSessionId(entry.sessionId));

    // A write after any load succeeds and never loses the original silently.
    store.CreateSession("agent:fuzz:probe", "probe", "/w", "");
    const size_t copies = CopiesAside(dir);
    FUZZ_CHECK(copies <= 1);
    if (copies == 1) {
        for (const auto& item : fs::directory_iterator(dir)) {
            if (item.path().filename().string().rfind("sessions.json.bad-", 0) == 0) {
                FUZZ_CHECK(ReadAll(item.path()) == original);
            }
        }
    }

    // What was written reads back as it was, and is as nlohmann writes it.
    const std::string written = ReadAll(dir / "sessions.json");
    FUZZ_CHECK(nlohmann::json::parse(written).dump(2) == written);
    orvex::legacy::SessionManager reloaded(dir, orvex::fuzz::QuietLogger(), "/default");
    FUZZ_CHECK(Describe(reloaded) == Describe(store));
    reloaded.RenameSession("agent:fuzz:probe", "again");
    FUZZ_CHECK(CopiesAside(dir) == copies);
    return 0;
}
