/*
 * orvex_types.h - what the C interfaces of both Orvex libraries share:
 * liborvex_c (orvex_c.h) and the older liborvex (orvex.h). Each of those
 * headers includes this one; include either of them, not this one alone.
 * The values and layouts here never change.
 */
#ifndef ORVEX_TYPES_H
#define ORVEX_TYPES_H

/* The library's own sources are built with ORVEX_BUILDING_LIBRARY and export
 * these functions; a host that includes this header imports them. */
#if defined(_WIN32)
#if defined(ORVEX_BUILDING_LIBRARY)
#define ORVEX_API __declspec(dllexport)
#else
#define ORVEX_API __declspec(dllimport)
#endif
#elif defined(ORVEX_BUILDING_LIBRARY)
#define ORVEX_API __attribute__((visibility("default")))
#else
#define ORVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque engine context returned by orvex_init. */
typedef struct orvex_context orvex_context;

/* Result of every export that reports a code. There is no -5; the older
 * library uses ORVEX_ERR_CONFIG only in orvex_set_model_config. */
typedef enum orvex_result_t {
    ORVEX_OK = 0,
    ORVEX_ERR_INTERNAL = -1,         /* an exception was caught and logged */
    ORVEX_ERR_INVALID_ARGUMENT = -2, /* NULL/empty argument, unknown id, nothing pending */
    ORVEX_ERR_NOT_INITIALIZED = -3,  /* a component the call needs is absent */
    ORVEX_ERR_SESSION = -4,          /* a session or listing operation failed */
    ORVEX_ERR_CONFIG = -6            /* the model configuration was rejected */
} orvex_result_t;

/* One event: a type name and one compact JSON object, owned by the context
 * until returned with orvex_free_event. */
typedef struct orvex_event_t {
    const char* type;
    const char* data;
} orvex_event_t;

/* Host callback; runs on the thread that raised the event (see Threads). */
typedef void (*orvex_event_handler_t)(const orvex_event_t* event, void* user_data);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_TYPES_H */
