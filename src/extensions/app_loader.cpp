/*
 * Reads an app's APP.md front matter into an AppEntry and gives the shared ResourceLoader
 * everything that is app-specific: the list and file names, the log messages and the two readers.
 * ReadAppKeys is the key reader handed to both ReadResourceText and ParseResourceFile, so the text
 * and file paths fill an entry the same way. kAppKind carries read_apps_list and parse_app_file,
 * through which the loader lists and parses apps on its own, and AppLoader only builds its
 * ResourceLoader over that kind.
 */
#include "extensions/app_loader.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "extensions/front_matter.h"

namespace orvex {
namespace {

using json = nlohmann::json;

// An app's front matter knows fewer keys than a skill's and ignores values
// of an unexpected type where a skill would stop reading.
void ReadAppKeys(const std::string& block, AppEntry& entry) {
    // The app form never produces booleans or inline lists, so "always: true" arrives as text and
    // "os: [a, b]" arrives as a plain string.
    const json front = parse_frontmatter_yaml(block, FrontMatterForm::kApp);
    auto member = [&front](const char* key) -> const json* {
        auto it = front.find(key);
        return it == front.end() ? nullptr : &*it;
    };
    if (const json* v = member("name")) entry.name = v->get<std::string>();
    if (const json* v = member("description")) entry.description = v->get<std::string>();
    // The text "true" sets always; any other text sets it false, and a list or map leaves it
    // unchanged.
    if (const json* v = member("always")) {
        if (v->is_boolean()) {
            entry.always = v->get<bool>();
        } else if (v->is_string()) {
            entry.always = v->get<std::string>() == "true";
        }
    }
    // Only an indented "- item" list counts here; the inline bracket form stays a string and is
    // skipped.
    if (const json* v = member("os"); v && v->is_array()) entry.os = v->get<std::vector<std::string>>();
    if (const json* v = member("config"); v && v->is_array()) entry.config = v->get<std::vector<std::string>>();
    // When both keys are present, appKey wins and skillKey is ignored.
    if (const json* v = member("appKey")) {
        entry.skillKey = v->get<std::string>();
    } else if (const json* k = member("skillKey")) {
        entry.skillKey = k->get<std::string>();
    }
}

// The entries are positional and follow ResourceKind's field order; the last two are the list
// reader and file parser that the loader calls.
const ResourceKind kAppKind = {
    "apps_list.json",
    "APP.md",
    "AppLoader initialized",
    "AppLoader preloaded {} apps from {}",
    "AppLoader preload apps directory is empty, skip loading apps",
    "Apps directory does not exist: {}",
    nullptr,  // loading from
    nullptr,  // cache hit
    nullptr,  // list missing
    nullptr,  // list unreadable
    "Using cached apps due to apps_list.json parse failure: {}",
    false,  // an unreadable list is read again on every call until it is fixed
    nullptr,  // found list
    nullptr,  // disabled
    "Listed app not found in directory: id='{}', name='{}'",
    nullptr,  // loaded
    nullptr,  // gated out
    "Failed to load listed app from {}: {}",
    nullptr,  // count
    "App cache marked dirty: {} ({})",
    "Failed to start apps watcher for {}",
    "App gating failed: OS not in allowed list",
    "App gating failed: config '{}' not found",
    "Skipped listed app with an unsafe folder name: id='{}', name='{}'",
    "Skipped listed app outside the apps directory: {} (not in {})",
    read_apps_list,
    parse_app_file,
};

}  // namespace

bool read_apps_list(const std::filesystem::path& path, std::vector<SkillListEntry>& out, const Logger& logger) {
    return ReadResourceList(path, "apps", "Invalid apps list format in {}", out, logger);
}

AppEntry parse_app_text(const std::string& bytes, const Logger& logger) {
    return ReadResourceText(bytes, "Failed to parse app frontmatter: {}", logger, ReadAppKeys);
}

AppEntry parse_app_file(const std::filesystem::path& path, const Logger& logger) {
    return ParseResourceFile(path, "Failed to open app file: ", "Failed to parse app frontmatter: {}", logger,
                             ReadAppKeys);
}

// All the work, including the first load of a non-empty folder, happens inside ResourceLoader's
// constructor.
AppLoader::AppLoader(Logger logger, std::filesystem::path apps_dir)
    : loader_(kAppKind, std::move(logger), std::move(apps_dir)) {}

}  // namespace orvex
