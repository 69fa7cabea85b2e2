// The manifest file of a plugin folder and its checked, parsed form.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvex {

// How the host should show one configuration field of a plugin.
struct PluginUiHint {
    std::string label;
    std::string help;
    std::vector<std::string> tags;
    bool advanced = false;
    bool sensitive = false;
    std::string placeholder;
};

struct PluginManifest {
    std::string id;
    std::string name;  // defaults to the id
    std::string description;
    std::string version;
    std::string kind;
    std::vector<std::string> channels;
    std::vector<std::string> providers;
    std::vector<std::string> skills;
    nlohmann::json config_schema = nlohmann::json::object();  // kept as given
    std::map<std::string, PluginUiHint> ui_hints;
};

// The file names a plugin folder may carry, in order of preference: the
// first one that exists is the manifest, valid or not.
inline constexpr const char* kPluginManifestFiles[] = {"tessivar.plugin.json", "orvex.plugin.json"};

// Checks a parsed manifest document. Throws std::runtime_error
// "Plugin manifest missing required field: id" when the document is not an
// object with a string "id", and the JSON library's type error when a
// present member has the wrong type (list members of the wrong type, and
// non-string list elements, are skipped instead).
PluginManifest ParsePluginManifest(const nlohmann::json& document);

// Reads and checks the manifest file at `path`. Only the first JSON value of
// the file is read; what follows it is not examined. Throws
// std::runtime_error "Cannot open plugin manifest: <path>" or
// "Invalid JSON in <path>: <reason>", or what ParsePluginManifest throws.
PluginManifest ReadPluginManifest(const std::filesystem::path& path);

}  // namespace orvex
