/*
 * Reads skill definitions: ReadSkillKeys turns the front matter of a SKILL.md into SkillEntry
 * fields, merging top-level keys with the "metadata"."tessivar" object, with helpers for install
 * specs, commands and requirement lists. ReadSkillKeys is handed to the shared resource readers,
 * and kSkillKind bundles the file names, log texts and the two skill readers that the
 * ResourceLoader inside SkillLoader uses for the listed, cached load. LoadSkills(folder) is a
 * separate recursive scan that parses each SKILL.md directly and applies the same gating. Type
 * mismatches surface as the JSON library's type errors thrown from the small readers.
 */
#include "extensions/skill_loader.h"

#include <charconv>
#include <utility>

#include "core/text_encoding.h"
#include "extensions/front_matter.h"

namespace orvex {
namespace {

using json = nlohmann::json;

// Texts and lists read through the JSON library, so a value of another type
// raises its type error (which stops the key reading of this file).
std::string Text(const json& value) { return value.get<std::string>(); }
// Throws when the value is not an array or when any element is not a string.
std::vector<std::string> TextList(const json& value) { return value.get<std::vector<std::string>>(); }

// Yields null for a non-object or a missing key, so lookups on scalars or arrays return nothing
// instead of throwing.
const json* Member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An absent key gives an empty string; a present key whose value is not a string still throws
// through Text.
std::string TextOr(const json& object, const char* key) {
    const json* v = Member(object, key);
    return v ? Text(*v) : std::string();
}

// Accepts an optional leading '+', which from_chars alone rejects, and requires the whole text to
// be consumed. "+3" gives 3 and "-2" gives -2, while "3x", "", and a value beyond the int32 range
// all give 0.
int32_t DecimalOr0(const std::string& text) {
    int32_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && ptr == end ? value : 0;
}

SkillInstallSpec InstallFromListItem(const json& item) {
    SkillInstallSpec install;
    install.kind = TextOr(item, "kind");
    install.id = TextOr(item, "id");
    install.label = TextOr(item, "label");
    install.formula = TextOr(item, "formula");
    install.package = TextOr(item, "package");
    install.module = TextOr(item, "module");
    install.url = TextOr(item, "url");
    install.archive = TextOr(item, "archive");
    install.targetDir = TextOr(item, "targetDir");
    // "extract" must be a boolean when present, or get<bool> throws.
    if (const json* v = Member(item, "extract")) install.extract = v->get<bool>();
    // The value is read as text, so a JSON number here throws the type error; only a quoted number
    // such as "1" is parsed.
    if (const json* v = Member(item, "stripComponents")) install.stripComponents = DecimalOr0(Text(*v));
    // Unlike "extract", a non-array "bins" or "os" is silently ignored.
    if (const json* v = Member(item, "bins"); v && v->is_array()) install.bins = TextList(*v);
    if (const json* v = Member(item, "os"); v && v->is_array()) install.os = TextList(*v);
    // binary stays empty unless bins has at least one entry.
    if (!install.bins.empty()) install.binary = install.bins.front();
    return install;
}

void ReadInstall(const json& source, SkillEntry& entry) {
    // The array form keeps only object items; any other item is skipped without error.
    if (source.is_array()) {
        for (const auto& item : source) {
            if (item.is_object()) entry.install.push_back(InstallFromListItem(item));
        }
    } else if (source.is_object()) {
        // Members come in ascending byte order of their keys.
        for (const auto& [kind, value] : source.items()) {
            SkillInstallSpec install;
            // In the map form the key becomes the kind: {"brew":"jq"} gives kind "brew" with
            // formula "jq". A value that is neither string nor object still adds a spec carrying
            // only the kind.
            install.kind = kind;
            if (value.is_string()) {
                install.formula = Text(value);
            } else if (value.is_object()) {
                install.formula = TextOr(value, "formula");
                install.binary = TextOr(value, "binary");
                install.package = TextOr(value, "package");
                install.url = TextOr(value, "url");
                if (const json* v = Member(value, "bins"); v && v->is_array()) install.bins = TextList(*v);
            }
            entry.install.push_back(std::move(install));
        }
    }
}

void ReadCommands(const json& source, SkillEntry& entry) {
    for (const auto& item : source) {
        if (!item.is_object()) continue;
        SkillCommand command;
        command.name = TextOr(item, "name");
        command.description = TextOr(item, "description");
        command.toolName = TextOr(item, "toolName");
        // argMode is overwritten only when present, so the default in SkillCommand is otherwise
        // kept.
        if (const json* v = Member(item, "argMode")) command.argMode = Text(*v);
        // Commands without a name are dropped.
        if (!command.name.empty()) entry.commands.push_back(std::move(command));
    }
}

// The skill's keys in their fixed order; the order decides which of the top
// level and "metadata"."tessivar" wins for each key.
void ReadSkillKeys(const std::string& block, SkillEntry& entry) {
    // meta is set only when "metadata"."tessivar" exists and is an object; otherwise every
    // metadata lookup below is skipped.
    const json front = parse_frontmatter_yaml(block, FrontMatterForm::kSkill);
    const json* meta = nullptr;
    if (const json* metadata = Member(front, "metadata")) {
        if (const json* t = Member(*metadata, "tessivar"); t && t->is_object()) meta = t;
    }

    const std::pair<const char*, std::string*> texts[] = {{"name", &entry.name},
                                                          {"description", &entry.description},
                                                          {"emoji", &entry.emoji},
                                                          {"primaryEnv", &entry.primaryEnv}};
    for (const auto& [key, field] : texts) {
        // Top-level texts are set first, so for emoji and primaryEnv the metadata values below
        // only fill fields still empty.
        if (const json* v = Member(front, key)) *field = Text(*v);
    }
    if (const json* v = Member(front, "always")) {
        // Only the exact string "true" counts as true, and any other string gives false; a value
        // that is neither string nor boolean throws.
        entry.always = v->is_string() ? Text(*v) == "true" : v->get<bool>();
    }
    if (const json* v = Member(front, "os"); v && v->is_array()) entry.os = TextList(*v);
    // The metadata "requires" is applied after the top-level one, so for each key it carries it
    // replaces the list; a non-object is ignored inside parse_skill_requirements.
    if (const json* v = Member(front, "requires"); v && v->is_object()) parse_skill_requirements(entry, *v);
    if (meta) {
        if (const json* v = Member(*meta, "requires")) parse_skill_requirements(entry, *v);
    }

    const std::pair<const char*, std::vector<std::string>*> lists[] = {
        {"env", &entry.env}, {"bins", &entry.bins}, {"anyBins", &entry.anyBins}, {"config", &entry.config}};
    for (const auto& [key, field] : lists) {
        // Top-level lists fill only fields that no "requires" set: with requires.bins ["git"] and
        // bins ["jq"], bins stays ["git"].
        if (const json* v = Member(front, key); v && field->empty() && v->is_array()) *field = TextList(*v);
    }

    if (meta) {
        if (const json* v = Member(*meta, "emoji"); v && entry.emoji.empty()) entry.emoji = Text(*v);
        if (const json* v = Member(*meta, "primaryEnv"); v && entry.primaryEnv.empty()) entry.primaryEnv = Text(*v);
        if (const json* v = Member(*meta, "homepage")) entry.homepage = Text(*v);
        // Metadata homepage and skillKey are set before the top-level ones, which then fill only
        // empty fields, so here the metadata wins.
        if (const json* v = Member(*meta, "skillKey")) entry.skillKey = Text(*v);
        // A metadata boolean can only turn always on; a true from the top level is never cleared.
        if (const json* v = Member(*meta, "always"); v && !entry.always && v->is_boolean()) entry.always = v->get<bool>();
        if (const json* v = Member(*meta, "os"); v && entry.os.empty() && v->is_array()) entry.os = TextList(*v);
    }
    if (const json* v = Member(front, "homepage"); v && entry.homepage.empty()) entry.homepage = Text(*v);
    if (const json* v = Member(front, "skillKey"); v && entry.skillKey.empty()) entry.skillKey = Text(*v);

    // A metadata "install" replaces the top-level one entirely; the two are not merged.
    const json* install = meta ? Member(*meta, "install") : nullptr;
    if (!install) install = Member(front, "install");
    if (install) ReadInstall(*install, entry);

    const json* commands = Member(front, "commands");
    // Top-level "commands" is used when it is an array; otherwise the metadata array, and neither
    // when both are missing or not arrays.
    if (!commands || !commands->is_array()) {
        commands = meta ? Member(*meta, "commands") : nullptr;
        if (commands && !commands->is_array()) commands = nullptr;
    }
    if (commands) ReadCommands(*commands, entry);
}

// Aggregate initialization is positional, so these values must follow the field order of
// ResourceKind.
const ResourceKind kSkillKind = {
    "skills_list.json",
    "SKILL.md",
    "SkillLoader initialized",
    "SkillLoader preloaded {} skills from {}",
    "SkillLoader preload skills directory is empty, skip loading skills",
    "Skills directory does not exist: {}",
    "Loading skills from: {}",
    "Skill cache hit (watcher unchanged): {}",
    "skills_list.json not found in {}, skip loading skills",
    "Failed to parse {}, skip loading skills",
    "Using cached skills due to skills_list.json parse failure: {}",
    true,
    "Found {}, loading skills by list",
    "Skipped listed skill '{}' (disabled)",
    "Listed skill not found in directory: id='{}', name='{}'",
    "Loaded listed skill: {}",
    "Skipped listed skill (gating failed): {}",
    "Failed to load listed skill from {}: {}",
    "Loaded {} skills by skills_list.json",
    "Skill cache marked dirty: {} ({})",
    "Failed to start skills watcher for {}",
    "Skill gating failed: OS not in allowed list",
    "Skill gating failed: config '{}' not found",
    "Skipped listed skill with an unsafe folder name: id='{}', name='{}'",
    "Skipped listed skill outside the skills directory: {} (not in {})",
    read_skills_list,
    parse_skill_file,
};

}  // namespace

bool read_skills_list(const std::filesystem::path& path, std::vector<SkillListEntry>& out, const Logger& logger) {
    return ReadResourceList(path, "skills", "Invalid skills list format in {}", out, logger);
}

SkillEntry parse_skill_text(const std::string& bytes, const Logger& logger) {
    return ReadResourceText(bytes, "Failed to parse skill frontmatter: {}", logger, ReadSkillKeys);
}

SkillEntry parse_skill_file(const std::filesystem::path& path, const Logger& logger) {
    return ParseResourceFile(path, "Failed to open skill file: ", "Failed to parse skill frontmatter: {}", logger,
                             ReadSkillKeys);
}

SkillEntry parse_skill_file(const std::filesystem::path& path, const Logger& logger, ResourceTextDecoding decoding) {
    return ParseResourceFile(path, "Failed to open skill file: ", "Failed to parse skill frontmatter: {}", logger,
                             ReadSkillKeys, decoding);
}

void parse_skill_requirements(SkillEntry& entry, const json& requires_value) {
    if (!requires_value.is_object()) return;
    // "envs" comes after "env", so it wins when both are present; each present key replaces its
    // field outright.
    const std::pair<const char*, std::vector<std::string>*> keys[] = {{"bins", &entry.bins},
                                                                      {"env", &entry.env},
                                                                      {"envs", &entry.env},
                                                                      {"anyBins", &entry.anyBins},
                                                                      {"config", &entry.config}};
    for (const auto& [key, field] : keys) {
        if (const json* v = Member(requires_value, key)) *field = TextList(*v);
    }
}

// loader_ is declared before logger_, so it is built from a copy of logger before the move into
// logger_; swapping the declarations would hand loader_ a moved-from logger.
SkillLoader::SkillLoader(Logger logger, std::filesystem::path skills_dir)
    : loader_(kSkillKind, logger, std::move(skills_dir)), logger_(std::move(logger)) {}

std::vector<SkillEntry> SkillLoader::LoadSkills(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<SkillEntry> result;
    std::error_code ec;
    // The non-throwing status lets a missing folder return an empty list before ec is treated as
    // an error.
    const fs::file_status status = fs::status(folder, ec);
    if (status.type() == fs::file_type::not_found) {
        if (logger_) logger_->debug("Skills directory does not exist: {}", EscapedForLog(folder.string()));
        return result;
    }
    // Any other status error is rethrown as filesystem_error tagged "exists".
    if (ec) throw fs::filesystem_error("exists", folder, ec);
    if (logger_) logger_->debug("Loading skills from: {}", EscapedForLog(folder.string()));

    // The throwing forms: a folder that cannot be opened or an entry whose
    // status cannot be read ends the whole load.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        // Only regular files named exactly SKILL.md are parsed; other files and folders are walked
        // past.
        if (!entry.is_regular_file() || entry.path().filename() != "SKILL.md") continue;
        try {
            // Uses the raw UTF-8 decoding mode of this scan.
            SkillEntry skill = parse_skill_file(entry.path(), logger_, ResourceTextDecoding::kRawUtf8);
            if (CheckGating(skill, kSkillKind, logger_)) {
                // Names, paths and errors come from files someone else may have written.
                if (logger_) logger_->debug("Loaded skill: {}", EscapedForLog(skill.name, kLoggedNameBytes));
                result.push_back(std::move(skill));
            } else if (logger_) {
                logger_->debug("Skipped skill (gating failed): {}", EscapedForLog(skill.name, kLoggedNameBytes));
            }
        } catch (const std::exception& e) {
            if (logger_) {
                logger_->error("Failed to load skill from {}: {}", EscapedForLog(entry.path().string()),
                               EscapedForLog(e.what()));
            }
        }
    }
    if (logger_) logger_->debug("Loaded {} skills", result.size());
    return result;
}

}  // namespace orvex
