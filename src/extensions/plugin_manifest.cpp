// Reading and checking plugin manifests.
#include "extensions/plugin_manifest.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "core/json_util.h"
#include "platform/file.h"

namespace orvex {

namespace {

using json = nlohmann::json;

// A present member must be a string: get<> throws the type error otherwise.
std::string OptionalString(const json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    return it == object.end() ? fallback : it->get<std::string>();
}

bool OptionalBool(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? false : it->get<bool>();
}

// The string elements of an array member; anything else contributes nothing.
std::vector<std::string> StringList(const json& object, const char* key) {
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (const json& element : *it) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

PluginUiHint ParseHint(const json& value) {
    // A hint that is not an object rejects the manifest with the reader's type error.
    (void)value.get<json::object_t>();
    PluginUiHint hint;
    hint.label = OptionalString(value, "label", "");
    hint.help = OptionalString(value, "help", "");
    hint.placeholder = OptionalString(value, "placeholder", "");
    hint.advanced = OptionalBool(value, "advanced");
    hint.sensitive = OptionalBool(value, "sensitive");
    hint.tags = StringList(value, "tags");
    return hint;
}

}  // namespace

PluginManifest ParsePluginManifest(const json& document) {
    auto id = document.is_object() ? document.find("id") : document.end();
    if (!document.is_object() || id == document.end() || !id->is_string()) {
        throw std::runtime_error("Plugin manifest missing required field: id");
    }
    PluginManifest manifest;
    manifest.id = id->get<std::string>();
    manifest.name = OptionalString(document, "name", manifest.id);
    manifest.description = OptionalString(document, "description", "");
    manifest.version = OptionalString(document, "version", "");
    manifest.kind = OptionalString(document, "kind", "");
    manifest.channels = StringList(document, "channels");
    manifest.providers = StringList(document, "providers");
    manifest.skills = StringList(document, "skills");
    if (auto schema = document.find("configSchema"); schema != document.end()) manifest.config_schema = *schema;
    if (auto hints = document.find("uiHints"); hints != document.end() && hints->is_object()) {
        for (const auto& [name, value] : hints->items()) manifest.ui_hints[name] = ParseHint(value);
    }
    return manifest;
}

PluginManifest ReadPluginManifest(const std::filesystem::path& path) {
    // A FIFO, device or folder under the name is refused without waiting
    // for a writer: workspaces come from anywhere, and this runs at start-up.
    const std::optional<std::string> text = ReadRegularFile(path, kMaxDocumentFileBytes);
    if (!text) throw std::runtime_error("Cannot open plugin manifest: " + path.string());
    json document;
    try {
        // Reads exactly one value and leaves the rest of the file alone.
        document = ParseFirstJsonValue(*text);
    } catch (const json::parse_error& e) {
        throw std::runtime_error("Invalid JSON in " + path.string() + ": " + e.what());
    }
    return ParsePluginManifest(document);
}

}  // namespace orvex
