// A second process over a base directory, for the tests of several hosts
// sharing one: it opens a context over the base directory given first and
// runs each further argument as one step, printing one line per step.
//   model:<base url>                 provider "openai" with the model "m"
//   create:<title>                   "create <rc> <id>"
//   rename:<id>:<name>               "rename <rc>"
//   destroy:<id>                     "destroy <rc>"
//   turn:<id>                        "turn <rc> <status>" (model "openai/m")
//   auto_add:<name>:<schedule>       "auto_add <rc> <id>"
//   auto_add_many:<count>            "auto_add_many <acknowledged> <id> <id> ..."
//   auto_update:<id>:<name>          "auto_update <rc>"
//   auto_remove:<id>                 "auto_remove <rc>"
//   run_until:<file>                 starts the scheduler, stops it once the file
//                                    exists: "runs <automation runs started here>"
// Start-up's own lines go to standard error. Exit code 0 once every step ran.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvex_c.h"

namespace {

std::atomic<int> g_runs{0};
orvex_context* g_ctx = nullptr;

void on_event(const orvex_event_t* event, void*) {
    if (std::string(event->type) == "automation.run_started") ++g_runs;
    orvex_free_event(g_ctx, event);
}

// The step split at its first `count - 1` colons; the last field keeps the rest.
std::vector<std::string> fields(const std::string& step, size_t count) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < count) {
        const size_t colon = step.find(':', start);
        if (colon == std::string::npos) break;
        out.push_back(step.substr(start, colon - start));
        start = colon + 1;
    }
    out.push_back(step.substr(start));
    return out;
}

std::string taken(char* text) {
    std::string out = text ? text : "";
    orvex_free_string(text);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // Progress lines of start-up stay off the step lines.
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(2, 1);
    g_ctx = orvex_init(argv[1], nullptr, nullptr);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (!g_ctx) return 3;
    orvex_set_event_handler(g_ctx, on_event, nullptr);

    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        const std::string kind = fields(step, 2)[0];
        if (kind == "model") {
            const std::string url = fields(step, 2)[1];
            const std::string config = "{\"provider\":\"openai\",\"baseUrl\":\"" + url +
                                       "\",\"apiKey\":\"k\",\"models\":[{\"id\":\"m\",\"name\":\"m\"}]}";
            std::printf("model %d\n", orvex_set_model_config(g_ctx, config.c_str()));
        } else if (kind == "create") {
            char* id = nullptr;
            const int rc = orvex_session_create(g_ctx, fields(step, 2)[1].c_str(), nullptr, &id);
            std::printf("create %d %s\n", rc, taken(id).c_str());
        } else if (kind == "rename") {
            const auto f = fields(step, 3);
            std::printf("rename %d\n", orvex_session_rename(g_ctx, f[1].c_str(), f[2].c_str()));
        } else if (kind == "destroy") {
            std::printf("destroy %d\n", orvex_session_destroy(g_ctx, fields(step, 2)[1].c_str()));
        } else if (kind == "turn") {
            orvex_message_result_t result{};
            const int rc = orvex_session_process_message(g_ctx, fields(step, 2)[1].c_str(), "hello", "openai/m",
                                                         nullptr, nullptr, &result);
            std::printf("turn %d %s\n", rc, result.status ? result.status : "");
            orvex_free_string(result.text);
            orvex_free_string(result.session_id);
            orvex_free_string(result.status);
        } else if (kind == "auto_add") {
            const auto f = fields(step, 3);
            char* id = nullptr;
            const int rc = orvex_automation_add(g_ctx, f[1].c_str(), f[2].c_str(), "run", nullptr, "ws", &id);
            std::printf("auto_add %d %s\n", rc, taken(id).c_str());
        } else if (kind == "auto_add_many") {
            const int count = std::stoi(fields(step, 2)[1]);
            std::string ids;
            int acknowledged = 0;
            for (int n = 0; n < count; ++n) {
                char* id = nullptr;
                if (orvex_automation_add(g_ctx, "many", "0 0 9 * * *", "run", nullptr, "ws", &id) == ORVEX_OK) {
                    ++acknowledged;
                    ids += " " + taken(id);
                }
            }
            std::printf("auto_add_many %d%s\n", acknowledged, ids.c_str());
        } else if (kind == "auto_update") {
            const auto f = fields(step, 3);
            std::printf("auto_update %d\n", orvex_automation_update(g_ctx, f[1].c_str(), f[2].c_str(), nullptr, nullptr,
                                                                    nullptr, nullptr, true));
        } else if (kind == "auto_remove") {
            std::printf("auto_remove %d\n", orvex_automation_remove(g_ctx, fields(step, 2)[1].c_str()));
        } else if (kind == "run_until") {
            const std::filesystem::path stop = fields(step, 2)[1];
            orvex_automation_start(g_ctx);
            while (!std::filesystem::exists(stop)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            orvex_automation_stop(g_ctx);
            std::printf("runs %d\n", g_runs.load());
        } else {
            std::printf("unknown %s\n", step.c_str());
        }
        std::fflush(stdout);
    }
    return orvex_free(g_ctx) == ORVEX_OK ? 0 : 4;
}
