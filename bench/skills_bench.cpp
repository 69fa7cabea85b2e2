// 1,000 skills with 10 KB bodies: a cold load of the folder and a warm Skill
// tool call (goal: under 2 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "extensions/skill_loader.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSkills = 1000;
constexpr size_t kBodyBytes = 10 * 1024;

// The folder is written once per process and shared by the benchmarks.
const fs::path& SkillsFolder() {
    static orvex::test::TempDir dir;
    static const fs::path folder = [] {
        const fs::path skills = dir.path() / "skills";
        nlohmann::json list = nlohmann::json::array();
        std::string body;
        while (body.size() < kBodyBytes) body += "Step: run the tool with care and report the result.\n";
        body.resize(kBodyBytes);
        for (int i = 0; i < kSkills; ++i) {
            const std::string name = "skill-" + std::to_string(i);
            fs::create_directories(skills / name);
            std::ofstream(skills / name / "SKILL.md", std::ios::binary)
                << "---\nname: " << name << "\ndescription: Does thing number " << i
                << "\nrequires:\n  bins: [jq]\nmetadata:\n  tessivar:\n    emoji: x\n---\n"
                << body;
            list.push_back({{"id", name}});
        }
        std::ofstream(skills / "skills_list.json") << nlohmann::json{{"skills", list}}.dump();
        return skills;
    }();
    return folder;
}

void BM_ColdLoad(benchmark::State& state) {
    const fs::path& folder = SkillsFolder();
    for (auto _ : state) {
        // Construction reads the list and every SKILL.md (and starts the watcher).
        orvex::SkillLoader loader(nullptr, folder);
        benchmark::DoNotOptimize(loader.LoadSkills().size());
    }
    state.SetItemsProcessed(state.iterations() * kSkills);
}
BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmSkillToolCall(benchmark::State& state) {
    auto loader = std::make_shared<orvex::SkillLoader>(nullptr, SkillsFolder());
    orvex::ToolRegistry registry(nullptr, SkillsFolder().parent_path(), nullptr, loader);
    registry.refresh_skill_tool();
    orvex::ToolRegistry::ToolContext context;
    context.tool_call_id = "call_bench";
    // The last skill of the list: the longest search.
    const nlohmann::json params = {{"skill", "skill-" + std::to_string(kSkills - 1)}};
    for (auto _ : state) {
        std::string result = registry.Execute(context, "Skill", params);
        benchmark::DoNotOptimize(result.data());
    }
    loader->StopWatchers();
}
BENCHMARK(BM_WarmSkillToolCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
