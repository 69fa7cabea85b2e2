// Exception-to-result-code mapping at a C boundary (either library's).
#pragma once

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "core/logging.h"
#include "core/text_encoding.h"
#include "orvex_types.h"

namespace orvex {

// How an export maps the exceptions that reach it.
struct ResultMapping {
    orvex_result_t invalid_argument;  // std::invalid_argument
    orvex_result_t json_error;        // nlohmann::json::exception
    orvex_result_t other;             // anything else, non-standard types included
};

inline constexpr ResultMapping kMapInternal{ORVEX_ERR_INVALID_ARGUMENT, ORVEX_ERR_INTERNAL,
                                            ORVEX_ERR_INTERNAL};
inline constexpr ResultMapping kMapSession{ORVEX_ERR_INVALID_ARGUMENT, ORVEX_ERR_SESSION,
                                           ORVEX_ERR_SESSION};
inline constexpr ResultMapping kMapAlwaysSession{ORVEX_ERR_SESSION, ORVEX_ERR_SESSION,
                                                 ORVEX_ERR_SESSION};
inline constexpr ResultMapping kMapAlwaysInternal{ORVEX_ERR_INTERNAL, ORVEX_ERR_INTERNAL,
                                                  ORVEX_ERR_INTERNAL};

// Logs "SDK Error: {}" when there is a logger. The text may quote what a
// host handed on from the model (a tool call's id) or a turn's error.
inline void LogSdkError(const Logger& logger, const std::string& text) {
    if (logger) logger->error("SDK Error: {}", EscapedForLog(text));
}

// Runs `body` (returning orvex_result_t); every exception is logged as
// "SDK Error: {}" on `logger` (may be null) and mapped. Never lets an
// exception cross into C.
template <typename Body>
orvex_result_t GuardExport(const Logger& logger, const ResultMapping& mapping, Body&& body) noexcept {
    try {
        try {
            return body();
        } catch (const std::invalid_argument& e) {
            LogSdkError(logger, e.what());
            return mapping.invalid_argument;
        } catch (const nlohmann::json::exception& e) {
            // The document may hold a key: its bytes stay out of the log.
            LogSdkError(logger, JsonErrorText(e));
            return mapping.json_error;
        } catch (const std::exception& e) {
            LogSdkError(logger, e.what());
            return mapping.other;
        } catch (...) {
            LogSdkError(logger, "unknown exception");
            return mapping.other;
        }
    } catch (...) {
        // Logging itself failed (e.g. out of memory).
        return mapping.other;
    }
}

// Runs a context's tear-down (`body` returns orvex_result_t). An exception
// is written to standard error after "Error freeing context: ", not to the
// logger, and gives ORVEX_ERR_INTERNAL.
template <typename Body>
orvex_result_t GuardTearDown(Body&& body) noexcept {
    try {
        try {
            return body();
        } catch (const std::exception& e) {
            std::cerr << "Error freeing context: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Error freeing context: unknown exception" << std::endl;
        }
    } catch (...) {
    }
    return ORVEX_ERR_INTERNAL;
}

}  // namespace orvex
