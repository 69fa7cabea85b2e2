// cron.json as the older library's cron scheduler loads it: any bytes. The
// load may fail (logged), never crash or throw; what it kept has an id and a
// schedule, and writing the list and loading it again gives the same jobs.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "legacy/cron_scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path file = orvex::fuzz::ScratchDir() / "cron.json";
    orvex::fuzz::WriteWholeFile(file, orvex::fuzz::AsText(data, size));
    std::vector<orvex::legacy::CronJob> loaded;
    {
        orvex::legacy::CronScheduler scheduler(orvex::fuzz::QuietLogger(), file.string());
        loaded = scheduler.ListJobs();
        for (const auto& job : loaded) FUZZ_CHECK(!job.id.empty() && !job.schedule.empty());
        if (loaded.empty()) return 0;  // nothing to rewrite, so nothing copied aside
        // A change rewrites the file from the list.
        FUZZ_CHECK(scheduler.SetEnabled(loaded[0].id, loaded[0].enabled));
    }
    orvex::legacy::CronScheduler again(orvex::fuzz::QuietLogger(), file.string());
    const auto reloaded = again.ListJobs();
    FUZZ_CHECK(reloaded.size() == loaded.size());
    for (size_t i = 0; i < loaded.size(); ++i) {
        FUZZ_CHECK(reloaded[i].id == loaded[i].id && reloaded[i].schedule == loaded[i].schedule &&
                   reloaded[i].name == loaded[i].name && reloaded[i].message == loaded[i].message &&
                   reloaded[i].workspaceDir == loaded[i].workspaceDir && reloaded[i].enabled == loaded[i].enabled);
    }
    // The copy a failed load leaves before the first rewrite.
    for (const auto& entry : std::filesystem::directory_iterator(orvex::fuzz::ScratchDir())) {
        if (entry.path().filename() != "cron.json") std::filesystem::remove(entry.path());
    }
    return 0;
}
