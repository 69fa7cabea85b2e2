// orvex_set_python_binary and orvex_set_node_binary: the host declares the
// Python and Node runtimes that the main agent's system prompt offers.
#include <mutex>
#include <string>

#include "agent/cli_agent.h"
#include "capi/context.h"
#include "capi/export_guard.h"
#include "core/host_text.h"

using namespace orvex;

namespace {

std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

std::string OrPlaceholder(const std::string& text, const char* placeholder) {
    return text.empty() ? std::string(placeholder) : text;
}

// The shared body of both exports: `declare` records the runtime on the main
// agent; `what` and `dir_field` name the runtime and its directory in the log line.
template <typename Declare>
orvex_result_t DeclareRuntime(orvex_context* ctx, int kind, const char* version, const char* path, const char* dir,
                              Declare&& declare, const char* what, const char* dir_field) {
    if (!ctx) return ORVEX_ERR_INVALID_ARGUMENT;
    // The declaration goes into every later system prompt.
    if (!HostTextsAreUtf8(ctx->logger, {{"Version", version}, {"Path", path}, {"Directory", dir}})) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return GuardExport(ctx, kMapAlwaysInternal, [&] {
        orvex::MutexLock lock(ctx->mutex);
        if (!ctx->main_agent) {
            LogSdkError(ctx, "CliAgent not initialized");
            return ORVEX_ERR_NOT_INITIALIZED;
        }
        const bool managed = kind == ORVEX_RUNTIME_MANAGED;
        const std::string v = TextOrEmpty(version);
        const std::string p = TextOrEmpty(path);
        const std::string d = TextOrEmpty(dir);
        declare(*ctx->main_agent, managed, v, p, d);
        if (ctx->logger) {
            ctx->logger->info("{} binary config updated: type={}, version={}, path={}, {}={}", what,
                              managed ? "managed" : "system", OrPlaceholder(v, "(default)"), OrPlaceholder(p, "(auto)"),
                              dir_field, OrPlaceholder(d, "(none)"));
        }
        return ORVEX_OK;
    });
}

}  // namespace

extern "C" {

ORVEX_API orvex_result_t orvex_set_python_binary(orvex_context* ctx, int kind, const char* version, const char* path,
                                                 const char* venv_dir) {
    return DeclareRuntime(
        ctx, kind, version, path, venv_dir,
        [](CliAgent& agent, bool managed, const std::string& v, const std::string& p, const std::string& d) {
            agent.SetPythonBinary(managed, v, p, d);
        },
        "Python", "venv_dir");
}

ORVEX_API orvex_result_t orvex_set_node_binary(orvex_context* ctx, int kind, const char* version, const char* path,
                                               const char* workspace_dir) {
    return DeclareRuntime(
        ctx, kind, version, path, workspace_dir,
        [](CliAgent& agent, bool managed, const std::string& v, const std::string& p, const std::string& d) {
            agent.SetNodeBinary(managed, v, p, d);
        },
        "Node.js", "workspace_dir");
}

}  // extern "C"
