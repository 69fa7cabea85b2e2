// Plugin discovery over the plugin roots and the enablement rules.
#include "extensions/plugin_registry.h"

#include <algorithm>
#include <set>

#include "core/text_encoding.h"

namespace orvex {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// settings[key] when settings is an object holding key with the wanted
// type; null otherwise.
const json* Member(const json& object, const char* key, json::value_t type) {
    // Only an exact JSON type counts, so a wrong-typed member reads the same as a missing one. A
    // settings value that is not an object, such as the null handed in by orvex_c, yields null for
    // every key.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->type() != type) return nullptr;
    return &*it;
}

// A null list holds nothing. Non-string elements are passed over, and ids compare byte for byte,
// so "Foo" does not match "foo".
bool ListHolds(const json* list, const std::string& id) {
    if (list == nullptr) return false;
    return std::any_of(list->begin(), list->end(),
                       [&](const json& element) { return element.is_string() && element.get_ref<const std::string&>() == id; });
}

// The settings' "entries".<id> when it is an object.
const json* EntryOf(const json& settings, const std::string& id) {
    // Null when settings is not an object, has no "entries" object, or the entry for this id is
    // not an object.
    const json* entries = Member(settings, "entries", json::value_t::object);
    if (entries == nullptr) return nullptr;
    auto it = entries->find(id);
    return it != entries->end() && it->is_object() ? &*it : nullptr;
}

// Appends the string elements of entry[key] that the list does not hold yet.
void MergeStrings(const json& entry, const char* key, std::vector<std::string>* list) {
    // Keeps the existing order and appends new names after it. Because each appended name joins
    // the list, a repeat inside the incoming array is dropped too: ["a","a","b"] merged into ["b"]
    // gives ["b","a"].
    const json* values = Member(entry, key, json::value_t::array);
    if (values == nullptr) return;
    for (const json& value : *values) {
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (std::find(list->begin(), list->end(), text) == list->end()) list->push_back(text);
    }
}

}  // namespace

// Example: settings {"allow": []}, id "x". Steps 1–3 pass because an empty allow list restricts
// nothing. With Workspace origin, ListHolds finds nothing and no entry exists, so the result is
// off. With Global origin the rule falls through to the default at the end and the result is on.
bool PluginRegistry::IsPluginEnabled(const std::string& id, PluginOrigin origin, const json& settings) {
    if (settings.is_object()) {
        if (const json* enabled = Member(settings, "enabled", json::value_t::boolean); enabled && !enabled->get<bool>()) {
            return false;
        }
        if (ListHolds(Member(settings, "deny", json::value_t::array), id)) return false;
        const json* allow = Member(settings, "allow", json::value_t::array);
        if (allow != nullptr && !allow->empty() && !ListHolds(allow, id)) return false;
    }
    const json* entry = EntryOf(settings, id);
    const json* entry_enabled = entry ? Member(*entry, "enabled", json::value_t::boolean) : nullptr;
    // This return comes before the memory-slot rule, so naming a workspace plugin in
    // "slots"."memory" does not enable it. Only "allow" or an "enabled": true entry does.
    if (origin == PluginOrigin::Workspace) {
        return ListHolds(Member(settings, "allow", json::value_t::array), id) ||
               (entry_enabled != nullptr && entry_enabled->get<bool>());
    }
    // With null settings the entry lookups above were already null, so only the origin default
    // below decides. Preinstalled plugins are then on only when listed in kDefaultEnabledPlugins.
    if (settings.is_object()) {
        if (const json* slots = Member(settings, "slots", json::value_t::object)) {
            const json* memory = Member(*slots, "memory", json::value_t::string);
            if (memory && memory->get_ref<const std::string&>() == id) return true;
        }
        if (entry_enabled != nullptr) return entry_enabled->get<bool>();
    }
    if (origin != PluginOrigin::Preinstalled) return true;
    return std::any_of(std::begin(kDefaultEnabledPlugins), std::end(kDefaultEnabledPlugins),
                       [&](const char* name) { return id == name; });
}

// Both containers are cleared first, so records appended earlier by ApplySidecarPluginList are
// lost. The sidecar list has to be applied again after every Discover.
void PluginRegistry::Discover(const json& settings, const fs::path& workspace_dir, const fs::path& base_dir) {
    records_.clear();
    index_.clear();
    // try_emplace keeps the first candidate for an id and leaves later ones unmoved. Candidates
    // arrive in root order, so an earlier root shadows a later one. Inside a single root, the
    // directory iteration order decides, and the standard leaves that order unspecified.
    std::map<std::string, Candidate> kept;  // ascending byte order of id
    for (Candidate& candidate : collect_plugin_roots(settings, workspace_dir, base_dir)) {
        kept.try_emplace(candidate.id, std::move(candidate));
    }
    size_t enabled_count = 0;
    for (auto& [id, candidate] : kept) {
        PluginRecord record;
        const PluginManifest& manifest = candidate.manifest;
        record.id = id;
        record.name = manifest.name;
        record.version = manifest.version;
        record.description = manifest.description;
        record.kind = manifest.kind;
        record.manifest_path = candidate.manifest_path;
        record.folder = candidate.folder;
        record.origin = candidate.origin;
        record.enabled = IsPluginEnabled(id, candidate.origin, settings);
        record.channels = manifest.channels;
        record.providers = manifest.providers;
        record.skills = manifest.skills;
        record.config_schema = manifest.config_schema;
        // record.config stays null unless the entry is an object with a "config" member. Any JSON
        // type is copied as given.
        if (const json* entry = EntryOf(settings, id)) {
            if (auto config = entry->find("config"); config != entry->end()) record.config = *config;
        }
        if (record.enabled) {
            ++enabled_count;
        } else if (record.origin == PluginOrigin::Workspace) {
            // A cloned workspace names its own folders.
            logger_->warn("Workspace plugin {} not enabled: allow it by id in the plugin settings to run it",
                          EscapedForLog(record.folder.string()));
        }
        // index_ maps each id to its position in records_, which is in the map's ascending id
        // order.
        index_[id] = records_.size();
        records_.push_back(std::move(record));
    }
    logger_->info("Plugin registry: {} plugins discovered, {} enabled", records_.size(), enabled_count);
}

std::vector<PluginRegistry::Candidate> PluginRegistry::collect_plugin_roots(const json& settings,
                                                                            const fs::path& workspace_dir,
                                                                            const fs::path& base_dir) {
    std::vector<Candidate> candidates;
    // Configured paths are not tested here. scan_plugin_root returns quietly for a path that is
    // missing or is not a folder.
    if (const json* load = Member(settings, "load", json::value_t::object)) {
        if (const json* paths = Member(*load, "paths", json::value_t::array)) {
            for (const json& path : *paths) {
                if (path.is_string()) scan_plugin_root(fs::path(path.get<std::string>()), PluginOrigin::Config, &candidates);
            }
        }
    }
    if (const json* installs = Member(settings, "installs", json::value_t::object)) {
        // nlohmann's objects iterate in ascending key order.
        for (const auto& [name, install] : installs->items()) {
            const json* path = Member(install, "installPath", json::value_t::string);
            if (path == nullptr) continue;
            const fs::path root(path->get<std::string>());
            // The throwing overload of fs::exists is used, so a permission error on an install
            // path propagates out of Discover.
            if (fs::exists(root)) scan_plugin_root(root, PluginOrigin::Config, &candidates);
        }
    }
    if (!workspace_dir.empty()) {
        scan_plugin_root(workspace_dir / ".tessivar" / "plugins", PluginOrigin::Workspace, &candidates);
    }
    // An empty base_dir makes these roots relative ("plugins"), resolved against the process's
    // current directory.
    scan_plugin_root(base_dir / "plugins", PluginOrigin::Global, &candidates);
    scan_plugin_root(base_dir / "extensions", PluginOrigin::Global, &candidates);
    scan_plugin_root(base_dir / "bundled-plugins", PluginOrigin::Preinstalled, &candidates);
    return candidates;
}

// exists, is_directory and directory_iterator all throw on errors other than "not found". A
// symlink to a folder counts as a folder, because directory_entry::is_directory follows links.
void PluginRegistry::scan_plugin_root(const fs::path& root, PluginOrigin origin, std::vector<Candidate>* out) {
    if (!fs::exists(root) || !fs::is_directory(root)) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        fs::path manifest_path;
        for (const char* name : kPluginManifestFiles) {
            if (fs::exists(entry.path() / name)) {
                manifest_path = entry.path() / name;
                break;
            }
        }
        // Only the first manifest name that exists is read. If it fails to parse, the folder is
        // skipped; the second name is not tried.
        if (manifest_path.empty()) continue;
        try {
            PluginManifest manifest = ReadPluginManifest(manifest_path);
            // The id is copied out before the manifest is moved into the candidate, so the stored
            // manifest keeps its own id.
            std::string id = manifest.id;
            out->push_back(Candidate{std::move(id), manifest_path, entry.path(), origin, std::move(manifest)});
        } catch (const std::exception& e) {
            logger_->warn("Failed to parse plugin manifest {}: {}", EscapedForLog(manifest_path.string()),
                          EscapedForLog(e.what()));
        }
    }
}

// Discovered records come first in ascending id order, then any sidecar-only records in the order
// the sidecar listed them.
std::vector<std::string> PluginRegistry::GetEnabledPluginIds() const {
    std::vector<std::string> ids;
    for (const PluginRecord& record : records_) {
        if (record.enabled) ids.push_back(record.id);
    }
    return ids;
}

const PluginRecord* PluginRegistry::Find(const std::string& id) const {
    auto it = index_.find(id);
    // The pointer refers into records_, so a later push_back from Discover or
    // ApplySidecarPluginList can invalidate it.
    return it == index_.end() ? nullptr : &records_[it->second];
}

void PluginRegistry::ApplySidecarPluginList(const json& result) {
    const json* plugins = Member(result, "plugins", json::value_t::array);
    // Also reached when result is not an object. The registry is then left untouched.
    if (plugins == nullptr) {
        logger_->warn("Invalid sidecar plugin list format");
        return;
    }
    for (const json& entry : *plugins) {
        // Non-object elements are passed over without a log line.
        if (!entry.is_object()) continue;
        // A sidecar is a separate program: one malformed entry must not cost
        // the context its start-up.
        try {
            // Only type errors are caught. They come from a non-string "id", or a non-string
            // "name" or "version" on a new id. In the second case nothing is appended, because the
            // record is inserted after those fields are read.
            apply_sidecar_entry(entry);
        } catch (const json::type_error& e) {
            logger_->warn("Skipping sidecar plugin entry {}: {}",
                          EscapedForLog(entry.dump(-1, ' ', false, json::error_handler_t::replace)), e.what());
        }
    }
}

void PluginRegistry::apply_sidecar_entry(const json& entry) {
    // value() returns the fallback for a missing member and throws type_error for a member of
    // another type.
    const std::string id = entry.value("id", std::string());
    if (id.empty()) return;
    auto found = index_.find(id);
    // The index entry is emplaced with records_.size() before push_back, so it names the slot the
    // new record is about to occupy.
    if (found == index_.end()) {
        PluginRecord record;
        record.id = id;
        record.name = entry.value("name", id);
        record.version = entry.value("version", std::string());
        record.enabled = true;
        record.origin = PluginOrigin::Config;
        found = index_.emplace(id, records_.size()).first;
        records_.push_back(std::move(record));
    }
    // For an id already known, enabled, name, version and origin are left as they are. Only
    // capability lists and the handler count change.
    PluginRecord& record = records_[found->second];
    MergeStrings(entry, "tools", &record.tools);
    MergeStrings(entry, "hooks", &record.hooks);
    MergeStrings(entry, "services", &record.services);
    MergeStrings(entry, "providers", &record.providers);
    MergeStrings(entry, "commands", &record.commands);
    MergeStrings(entry, "gatewayMethods", &record.gateway_methods);
    MergeStrings(entry, "channels", &record.channels);
    MergeStrings(entry, "cliEntries", &record.cli_entries);
    // A number replaces the previous count rather than adding to it. A missing or non-numeric
    // member keeps the count as it was.
    if (auto handlers = entry.find("httpHandlers"); handlers != entry.end() && handlers->is_number()) {
        record.http_handlers = handlers->get<int32_t>();
    }
    logger_->debug("Updated plugin '{}' capabilities: {} tools, {} hooks", EscapedForLog(id, kLoggedNameBytes),
                   record.tools.size(), record.hooks.size());
}

}  // namespace orvex
