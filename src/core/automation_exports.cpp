// Automation exports. The scheduler is not part of this build yet: every
// export checks its arguments and reports the missing component.
#include "core/context.h"

extern "C" {

ORVEX_API orvex_result_t orvex_automation_start(orvex_context* ctx) {
    // A null context is an argument error, and every non-null one gets ORVEX_ERR_NOT_INITIALIZED,
    // so the two cases stay distinguishable.
    return ctx ? ORVEX_ERR_NOT_INITIALIZED : ORVEX_ERR_INVALID_ARGUMENT;
}

ORVEX_API orvex_result_t orvex_automation_stop(orvex_context* ctx) {
    return ctx ? ORVEX_ERR_NOT_INITIALIZED : ORVEX_ERR_INVALID_ARGUMENT;
}

ORVEX_API orvex_result_t orvex_automation_add(orvex_context* ctx, const char*, const char* schedule,
                                              const char* prompt, const char*,
                                              const char* workspace_dir, char** out_id) {
    // The second and fifth strings are unnamed and never read, so null passes for them; schedule,
    // prompt and workspace_dir must each be non-null and non-empty.
    if (!ctx || !out_id || !schedule || !*schedule || !prompt || !*prompt || !workspace_dir ||
        !*workspace_dir)
        return ORVEX_ERR_INVALID_ARGUMENT;
    // *out_id is never written, so it keeps whatever the caller put there.
    return ORVEX_ERR_NOT_INITIALIZED;
}

ORVEX_API orvex_result_t orvex_automation_remove(orvex_context* ctx, const char* automation_id) {
    if (!ctx || !automation_id || !*automation_id) return ORVEX_ERR_INVALID_ARGUMENT;
    return ORVEX_ERR_NOT_INITIALIZED;
}

ORVEX_API orvex_result_t orvex_automation_list(orvex_context* ctx, char** out_json) {
    // out_json is required, but like out_id above it is never written.
    if (!ctx || !out_json) return ORVEX_ERR_INVALID_ARGUMENT;
    return ORVEX_ERR_NOT_INITIALIZED;
}

ORVEX_API orvex_result_t orvex_automation_list_sessions(orvex_context* ctx, char** out_json) {
    if (!ctx || !out_json) return ORVEX_ERR_INVALID_ARGUMENT;
    return ORVEX_ERR_NOT_INITIALIZED;
}

ORVEX_API orvex_result_t orvex_automation_update(orvex_context* ctx, const char* automation_id,
                                                 const char*, const char*, const char*,
                                                 const char*, const char*, bool) {
    // Only the id is checked: the five unnamed strings and the flag are never read.
    if (!ctx || !automation_id || !*automation_id) return ORVEX_ERR_INVALID_ARGUMENT;
    return ORVEX_ERR_NOT_INITIALIZED;
}

}  // extern "C"
