// Runtime-binary exports. Their components are not part of this build yet:
// each checks its arguments and reports the missing one.
#include "core/context.h"

extern "C" {

ORVEX_API orvex_result_t orvex_set_python_binary(orvex_context* ctx, int, const char*, const char*,
                                                 const char*) {
    return ctx ? ORVEX_ERR_NOT_INITIALIZED : ORVEX_ERR_INVALID_ARGUMENT;
}

ORVEX_API orvex_result_t orvex_set_node_binary(orvex_context* ctx, int, const char*, const char*,
                                               const char*) {
    return ctx ? ORVEX_ERR_NOT_INITIALIZED : ORVEX_ERR_INVALID_ARGUMENT;
}

}  // extern "C"
