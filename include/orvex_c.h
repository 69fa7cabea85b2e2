/*
 * orvex_c.h - C interface of the Orvex agent engine.
 *
 * A host initialises one context over a base directory, installs an event
 * handler, configures a model provider and then drives sessions: it sends
 * user messages, answers approval and question requests, and receives the
 * model's reply as a stream of JSON events.
 *
 * Strings passed in are UTF-8, owned by the host and copied by the library.
 * Every string the library hands out (out-parameters and result records) is
 * freed with orvex_free_string; every event with orvex_free_event.
 */
#ifndef ORVEX_C_H
#define ORVEX_C_H

#include <stdbool.h>
#include <stdint.h>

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

/* Result of every export that reports a code. There is no -5. */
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

/* Host callback; runs on the thread that raised the event. */
typedef void (*orvex_event_handler_t)(const orvex_event_t* event, void* user_data);

/* Out-record of orvex_session_process_message; free each string with
 * orvex_free_string. */
typedef struct orvex_message_result_t {
    char* text;           /* joined text blocks of the final answer */
    char* session_id;     /* copy of the session id passed in */
    int32_t total_tokens; /* total tokens of the final reply, 0 without usage */
    char* status;         /* "complete", "incomplete" or "error" */
} orvex_message_result_t;

/* ---- Context ---------------------------------------------------------- */

/* Builds a context. Each argument may be NULL or empty for its default:
 * ~/.orvex, <base>/workspace, <base>/orvex.db. Returns NULL on failure. */
ORVEX_API orvex_context* orvex_init(const char* base_dir, const char* workspace_dir,
                                    const char* db_path);

/* Stops background work and destroys the context. No other call on the same
 * context may run concurrently or follow. */
ORVEX_API orvex_result_t orvex_free(orvex_context* ctx);

/* ---- Events ----------------------------------------------------------- */

/* Installs (or, with NULL, clears) the event handler. */
ORVEX_API orvex_result_t orvex_set_event_handler(orvex_context* ctx, orvex_event_handler_t handler,
                                                 void* user_data);

/* Returns an event the handler received; -2 if it is not pending. */
ORVEX_API orvex_result_t orvex_free_event(orvex_context* ctx, const orvex_event_t* event);

/* Frees a string the library returned; NULL is ignored. */
ORVEX_API void orvex_free_string(char* str);

/* ---- Configuration ---------------------------------------------------- */

/* Adds or replaces one model provider from a JSON document. */
ORVEX_API orvex_result_t orvex_set_model_config(orvex_context* ctx, const char* config_json);

/* Registers an MCP server from a JSON document and offers its tools. */
ORVEX_API orvex_result_t orvex_mcp_register_service(orvex_context* ctx, const char* service_json);

/* Declares the Python runtime tools should use (kind: 0 managed, 1 venv, 2 system). */
ORVEX_API orvex_result_t orvex_set_python_binary(orvex_context* ctx, int kind, const char* version,
                                                 const char* path, const char* venv_dir);

/* Declares the Node runtime tools and plugins should use. */
ORVEX_API orvex_result_t orvex_set_node_binary(orvex_context* ctx, int kind, const char* version,
                                               const char* path, const char* workspace_dir);

/* ---- Sessions --------------------------------------------------------- */

/* Creates a session; *out_session_id receives its new id. */
ORVEX_API orvex_result_t orvex_session_create(orvex_context* ctx, const char* display_name,
                                              const char* workspace_dir, char** out_session_id);

/* Deletes a session (its row is kept as deleted; its transcript is removed). */
ORVEX_API orvex_result_t orvex_session_destroy(orvex_context* ctx, const char* session_id);

/* Changes a session's display name. */
ORVEX_API orvex_result_t orvex_session_rename(orvex_context* ctx, const char* session_id,
                                              const char* display_name);

/* Lists sessions as {"sessions":[...]}. */
ORVEX_API orvex_result_t orvex_session_list(orvex_context* ctx, char** out_json);

/* Returns a session's transcript as a JSON array; limit <= 0 means all. */
ORVEX_API orvex_result_t orvex_session_get_history(orvex_context* ctx, const char* session_id,
                                                   int limit, char** out_json);

/* Runs one whole turn on the calling thread; events stream to the handler. */
ORVEX_API orvex_result_t orvex_session_process_message(orvex_context* ctx, const char* session_id,
                                                       const char* message, const char* model,
                                                       const char* expert_id,
                                                       const char* custom_system,
                                                       orvex_message_result_t* out_result);

/* Asks a running turn to stop. */
ORVEX_API orvex_result_t orvex_session_stop(orvex_context* ctx, const char* session_id);

/* Asks every running turn to stop. */
ORVEX_API orvex_result_t orvex_session_stop_all(orvex_context* ctx);

/* Answers a pending approval: 0 approved, 2 timeout, anything else denied. */
ORVEX_API orvex_result_t orvex_session_set_approval(orvex_context* ctx, const char* session_id,
                                                    const char* tool_call_id, int decision);

/* Answers a pending question of a user-response tool. */
ORVEX_API orvex_result_t orvex_session_set_tool_user_response(orvex_context* ctx,
                                                              const char* session_id,
                                                              const char* tool_call_id,
                                                              const char* response);

/* ---- Automations ------------------------------------------------------ */

/* Starts the automation scheduler thread. */
ORVEX_API orvex_result_t orvex_automation_start(orvex_context* ctx);

/* Stops the scheduler, waiting for runs in flight. */
ORVEX_API orvex_result_t orvex_automation_stop(orvex_context* ctx);

/* Adds an automation; *out_id receives its id. */
ORVEX_API orvex_result_t orvex_automation_add(orvex_context* ctx, const char* name,
                                              const char* schedule, const char* prompt,
                                              const char* model, const char* workspace_dir,
                                              char** out_id);

/* Removes an automation by its exact id. */
ORVEX_API orvex_result_t orvex_automation_remove(orvex_context* ctx, const char* automation_id);

/* Lists automations as {"count":n,"jobs":[...]}. */
ORVEX_API orvex_result_t orvex_automation_list(orvex_context* ctx, char** out_json);

/* Lists the sessions automation runs created. */
ORVEX_API orvex_result_t orvex_automation_list_sessions(orvex_context* ctx, char** out_json);

/* Updates an automation by id or unique id prefix; NULL fields stay. */
ORVEX_API orvex_result_t orvex_automation_update(orvex_context* ctx, const char* automation_id,
                                                 const char* name, const char* schedule,
                                                 const char* prompt, const char* model,
                                                 const char* workspace_dir, bool enabled);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_C_H */
