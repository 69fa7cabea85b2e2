// Exception-to-result-code mapping at the C boundary of orvex_c: the shared
// guard (core/export_guard.h) logging through the context's logger.
#pragma once

#include "capi/context.h"
#include "core/export_guard.h"

namespace orvex {

template <typename Body>
orvex_result_t GuardExport(orvex_context* ctx, const ResultMapping& mapping, Body&& body) noexcept {
    static const Logger kNoLogger;
    return GuardExport(ctx ? ctx->logger : kNoLogger, mapping, std::forward<Body>(body));
}

}  // namespace orvex
