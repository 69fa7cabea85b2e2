// The older library's configuration document: what start-up builds, the
// ${NAME} substitution and the readers with their defaults and precedence.
#include "legacy/runtime_config.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"

namespace orvex::legacy {
namespace {

using json = nlohmann::json;
using test::ScopedEnv;

// With no local file, start-up builds the document in memory and reports that, plus a generated
// auth token, as two lines on standard output. The test pins both lines exactly and then checks
// the default every reader gives.
TEST(RuntimeConfigTest, TheBuiltDocumentReadsToItsDefaults) {
    testing::internal::CaptureStdout();
    const RuntimeConfig config = build_dynamic_config();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[SDK] Using in-memory dynamic config (no local file).\n[SDK] Generated runtime auth token.\n");

    EXPECT_EQ(config.system.name, "Orvex");
    EXPECT_EQ(config.system.version, "0.2.0");
    EXPECT_EQ(config.system.logLevel, "info");
    EXPECT_EQ(config.system.logRetentionDays, 7);
    EXPECT_EQ(config.system.logMaxSizeMb, 50);
    // Exactly two channels exist by default, both disabled, and each keeps its whole section in
    // settings, which here is just the enabled flag.
    ASSERT_EQ(config.channels.size(), 2u);
    for (const char* name : {"discord", "telegram"}) {
        SCOPED_TRACE(name);
        const ChannelConfig& channel = config.channels.at(name);
        EXPECT_FALSE(channel.enabled);
        EXPECT_EQ(channel.settings, json({{"enabled", false}}));
    }
    // exec and queue come through as raw JSON rather than typed fields, so they are compared as
    // whole objects.
    EXPECT_EQ(config.exec, json({{"ask", "on-miss"}}));
    EXPECT_EQ(config.queue, json({{"debounceMs", 1000}, {"maxConcurrent", 4}}));
    EXPECT_TRUE(config.providers.empty());
    EXPECT_TRUE(config.modelProviders.empty());
    EXPECT_TRUE(config.modelAliases.empty());
    EXPECT_TRUE(config.skills.path.empty());
    EXPECT_TRUE(config.skills.extraDirs.empty());
    EXPECT_TRUE(config.skills.entries.empty());
    // Sections the built document leaves out read as JSON null, not as empty objects.
    EXPECT_TRUE(config.skills.configs.is_null());
    EXPECT_TRUE(config.plugins.is_null());
    EXPECT_TRUE(config.maintenance.is_null());
    EXPECT_TRUE(config.subagents.is_null());
    EXPECT_TRUE(config.browser.is_null());
}

// Each build draws a new token: 48 lowercase hex digits, different for two documents built back to
// back.
TEST(RuntimeConfigTest, EachDocumentDrawsItsOwnAuthToken) {
    const json first = build_config_document();
    const json second = build_config_document();
    const std::string a = first["gateway"]["auth"]["token"];
    const std::string b = second["gateway"]["auth"]["token"];
    EXPECT_EQ(a.size(), 48u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(b.size(), 48u);
    EXPECT_NE(a, b);
    EXPECT_EQ(first["gateway"]["auth"]["mode"], "token");
    EXPECT_EQ(first["agent"]["maxIterations"], 15);
}

TEST(RuntimeConfigTest, SubstitutionOfReferences) {
    ScopedEnv env;
    env.Set("ORVEX_T_X", "/opt/tool");
    env.Set("ORVEX_T_A", "alpha");
    env.Set("ORVEX_T_B", "${ORVEX_T_A}");
    // std::nullopt leaves ORVEX_T_UNSET unset, so the case that references it expects an empty
    // string in its place.
    env.Set("ORVEX_T_UNSET", std::nullopt);
    // A variable whose own name contains "${" shows that a name ends at the first closing brace:
    // "${ORVEX_T_A${ORVEX_T_B}}" reads the name ORVEX_T_A${ORVEX_T_B, puts in "odd" and keeps the
    // trailing brace.
    env.Set("ORVEX_T_A${ORVEX_T_B", "odd");
    // Only the braced ${NAME} form is replaced. A bare $NAME, an empty name and a reference with
    // no closing brace pass through unchanged, and scanning goes on after them, as
    // "${}${ORVEX_T_A}" shows.
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {"${ORVEX_T_X}/bin", "/opt/tool/bin"},
        {"${ORVEX_T_UNSET}/bin", "/bin"},
        {"$ORVEX_T_X", "$ORVEX_T_X"},
        {"${}", "${}"},
        {"${ORVEX_T_X", "${ORVEX_T_X"},
        {"${ORVEX_T_A}${ORVEX_T_X}", "alpha/opt/tool"},
        {"${}${ORVEX_T_A}", "${}alpha"},
        // Inserted values are not searched again.
        {"[${ORVEX_T_B}]", "[${ORVEX_T_A}]"},
        // One reference whose name runs up to the first closing brace.
        {"${ORVEX_T_A${ORVEX_T_B}}", "odd}"},
        {"no references", "no references"},
        // A name with a NUL byte names no variable, not the one before it.
        {std::string("${ORVEX_T_A\0x}!", 15), "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(substitute_env_vars(c.text), c.expected);
    }
}

// Substitution walks objects and arrays at any depth but changes only string values. The object
// key spelled as a reference keeps its text, and numbers, booleans and null stay as they are.
TEST(RuntimeConfigTest, DocumentSubstitutionChangesStringValuesOnly) {
    ScopedEnv env;
    env.Set("ORVEX_T_KEY", "sk-1");
    const json document = {
        {"${ORVEX_T_KEY}", "${ORVEX_T_KEY}"},
        {"nested", {{"list", {"${ORVEX_T_KEY}", 5, true, nullptr, {{"deep", "x${ORVEX_T_KEY}"}}}}}},
    };
    // apply_env_substitution rewrites its argument in place, so it works on a copy of the const
    // document.
    json copy = document;
    apply_env_substitution(copy);
    EXPECT_EQ(copy, json({{"${ORVEX_T_KEY}", "sk-1"},
                          {"nested", {{"list", {"sk-1", 5, true, nullptr, {{"deep", "xsk-1"}}}}}}}));

    // load_config_document substitutes a copy and leaves the caller's alone.
    const json with_provider = {{"providers", {{"openai", {{"apiKey", "${ORVEX_T_KEY}"}}}}}};
    EXPECT_EQ(load_config_document(with_provider).providers.at("openai").api_key, "sk-1");
    EXPECT_EQ(with_provider["providers"]["openai"]["apiKey"], "${ORVEX_T_KEY}");
}

// The "llm" section becomes one provider entry. When both spellings are present, the camelCase one
// wins (apiKey "k2" over api_key "k1", maxTokens 200 over max_tokens 100). Model fields that are
// missing get defaults: context window 128000, max tokens 8192, input text only, temperature 0.7,
// thinking off.
TEST(RuntimeConfigTest, ProvidersModelsAndAliases) {
    const json document = json::parse(R"({
        "llm": {"apiKey": "k-llm", "baseUrl": "http://llm"},
        "providers": {
            "ollama": {"api_key": "k1", "apiKey": "k2", "base_url": "http://o", "timeout": 9,
                       "models": [{"id": "m1", "max_tokens": 100, "maxTokens": 200},
                                  {"id": "m2", "context_window": 4096, "input": ["text", "image"]}]},
            "other": {"models": "not a list"}
        },
        "models": {"providers": {"vllm": {"api": "openai-completions", "models": [{"id": "v"}]}}},
        "agents": {"defaults": {"models": {"vllm/v": {"alias": "fast", "params": {"t": 1}},
                                           "ollama/m1": {"params": 3}}}}
    })");
    const RuntimeConfig config = read_config_document(document);

    const ProviderConfig& llm = config.providers.at("openai");
    EXPECT_EQ(llm.api_key, "k-llm");
    EXPECT_EQ(llm.base_url, "http://llm");
    // The llm section gives no timeout, so the default of 30 applies.
    EXPECT_EQ(llm.timeout, 30);

    const ProviderConfig& ollama = config.providers.at("ollama");
    EXPECT_EQ(ollama.api_key, "k2");
    EXPECT_EQ(ollama.base_url, "http://o");
    EXPECT_EQ(ollama.timeout, 9);
    ASSERT_EQ(ollama.models.size(), 2u);
    EXPECT_EQ(ollama.models[0].max_tokens, 200);
    EXPECT_EQ(ollama.models[0].context_window, 128000);
    EXPECT_EQ(ollama.models[0].input, std::vector<std::string>{"text"});
    EXPECT_EQ(ollama.models[0].temperature, 0.7);
    EXPECT_EQ(ollama.models[0].thinking, "off");
    EXPECT_EQ(ollama.models[1].context_window, 4096);
    EXPECT_EQ(ollama.models[1].max_tokens, 8192);
    EXPECT_EQ(ollama.models[1].input, (std::vector<std::string>{"text", "image"}));
    // A models member that is not an array yields no models rather than an error.
    EXPECT_TRUE(config.providers.at("other").models.empty());

    EXPECT_EQ(config.modelProviders.at("vllm").api, "openai-completions");
    ASSERT_EQ(config.modelProviders.at("vllm").models.size(), 1u);
    // Entries under agents.defaults.models become aliases keyed by "provider/model". A missing
    // alias reads as empty, and params that are not an object read as null.
    EXPECT_EQ(config.modelAliases.at("vllm/v").alias, "fast");
    EXPECT_EQ(config.modelAliases.at("vllm/v").params, json({{"t", 1}}));
    EXPECT_EQ(config.modelAliases.at("ollama/m1").alias, "");
    EXPECT_TRUE(config.modelAliases.at("ollama/m1").params.is_null());
}

// A provider named under providers replaces the entry built from llm as a whole, not member by
// member: the llm key and its timeout of 5 are lost, which leaves an empty key and the default
// timeout of 30.
TEST(RuntimeConfigTest, AProvidersMemberReplacesTheLlmEntryWhole) {
    const RuntimeConfig config = read_config_document(json::parse(R"({
        "llm": {"apiKey": "from-llm", "baseUrl": "http://llm", "timeout": 5},
        "providers": {"openai": {"baseUrl": "http://p"}}
    })"));
    const ProviderConfig& openai = config.providers.at("openai");
    EXPECT_EQ(openai.api_key, "");
    EXPECT_EQ(openai.base_url, "http://p");
    EXPECT_EQ(openai.timeout, 30);
}

// A whole section of the wrong kind is ignored without an error. A non-object system keeps the
// built-in name, and exec under tools, queue and plugins of another type read as null. browser is
// kept as given, and session.maintenance passes through as it is.
TEST(RuntimeConfigTest, SectionsOfTheWrongTypeKeepTheirDefaults) {
    const RuntimeConfig config = read_config_document(json::parse(R"({
        "system": "not an object",
        "tools": {"exec": "on-miss"},
        "queue": [1, 2],
        "plugins": ["a"],
        "browser": {"headless": true},
        "session": {"maintenance": 7},
        "subagents": "not an object",
        "agents": {"defaults": {"subagents": {"maxDepth": 2}}}
    })"));
    EXPECT_EQ(config.system.name, "Orvex");
    EXPECT_TRUE(config.exec.is_null());
    EXPECT_TRUE(config.queue.is_null());
    EXPECT_TRUE(config.plugins.is_null());
    EXPECT_EQ(config.browser, json({{"headless", true}}));
    EXPECT_EQ(config.maintenance, 7);
    // A top-level "subagents" that is not an object lets the nested one apply.
    EXPECT_EQ(config.subagents, json({{"maxDepth", 2}}));

    // When both a top-level subagents object and agents.defaults.subagents exist, the top-level
    // one wins.
    const RuntimeConfig both = read_config_document(
        json::parse(R"({"subagents": {"maxDepth": 1}, "agents": {"defaults": {"subagents": {"maxDepth": 2}}},
                        "plugins": {"allow": ["p"]}})"));
    EXPECT_EQ(both.subagents, json({{"maxDepth", 1}}));
    EXPECT_EQ(both.plugins, json({{"allow", {"p"}}}));
}

// Without load.extraDirs, the extra directories fall back to the single skills path, and a skill
// entry without an enabled flag counts as enabled. Channel members beyond the known ones stay
// reachable through settings.
TEST(RuntimeConfigTest, SkillsAndChannels) {
    const RuntimeConfig config = read_config_document(json::parse(R"({
        "skills": {"path": "/s", "autoApprove": ["a"], "configs": {"x": 1},
                   "entries": {"on": {}, "off": {"enabled": false}}},
        "channels": {"discord": {"enabled": true, "token": "t", "allowed_ids": ["1", "2"], "extra": 1}}
    })"));
    EXPECT_EQ(config.skills.path, "/s");
    EXPECT_EQ(config.skills.autoApprove, std::vector<std::string>{"a"});
    EXPECT_EQ(config.skills.extraDirs, std::vector<std::string>{"/s"});
    EXPECT_EQ(config.skills.configs, json({{"x", 1}}));
    EXPECT_TRUE(config.skills.entries.at("on").enabled);
    EXPECT_FALSE(config.skills.entries.at("off").enabled);
    const ChannelConfig& discord = config.channels.at("discord");
    EXPECT_TRUE(discord.enabled);
    EXPECT_EQ(discord.token, "t");
    EXPECT_EQ(discord.allowed_ids, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(discord.settings["extra"], 1);

    // An explicit load.extraDirs list replaces the fallback to path.
    const SkillsConfig with_load =
        read_skills_config(json::parse(R"({"path": "/s", "load": {"extraDirs": ["/e1", "/e2"]}})"));
    EXPECT_EQ(with_load.extraDirs, (std::vector<std::string>{"/e1", "/e2"}));
}

// Unlike a section of the wrong kind, a wrongly typed value inside a section escapes as the JSON
// library's type_error. Numbers outside the 32-bit range are refused as well: -2147483649 is one
// below the smallest 32-bit int, and 3e9 exceeds the largest, 2147483647.
TEST(RuntimeConfigTest, WronglyTypedValuesInsideSectionsFailWithTheLibrarysError) {
    const struct {
        const char* document;
        const char* error_part;
    } cases[] = {
        {R"({"providers": {"p": 5}})", "cannot use value() with number"},
        {R"({"providers": {"p": {"models": [{"reasoning": "yes"}]}}})", "type must be boolean, but is string"},
        {R"({"providers": {"p": {"timeout": "30"}}})", "type must be number, but is string"},
        {R"({"channels": {"c": {"allowed_ids": "1"}}})", "type must be array, but is string"},
        {R"({"skills": {"entries": {"s": true}}})", "cannot use value() with boolean"},
        {R"({"agents": {"defaults": {"models": {"m": []}}}})", "cannot use value() with array"},
        {R"({"system": {"name": 1}})", "type must be string, but is number"},
        // A number a 32-bit field cannot hold is refused, not wrapped (to 1
        // day of log retention) or converted with undefined behaviour.
        {R"({"system": {"logRetentionDays": 4294967297}})", "4294967297 is out of range for a 32-bit integer"},
        {R"({"providers": {"p": {"timeout": 1e300}}})", "1e+300 is out of range"},
        {R"({"llm": {"timeout": -2147483649}})", "out of range"},
        {R"({"providers": {"p": {"models": [{"context_window": 3e9}]}}})", "out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // Only json::type_error is caught. Any other exception leaves the test body and fails the
        // case, and a normal return is reported explicitly.
        try {
            read_config_document(json::parse(c.document));
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace orvex::legacy
