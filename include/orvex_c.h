/*
 * orvex_c.h - C interface of the Orvex agent engine.
 *
 * A host initialises one context over a base directory, installs an event
 * handler, configures a model provider and then drives sessions: it sends
 * user messages, answers approval and question requests, and receives the
 * model's reply as a stream of JSON events.
 *
 * Conventions
 *   - Strings passed in are UTF-8, NUL-terminated, owned by the host and
 *     copied by the library; none is kept after the call returns. A text
 *     that is not UTF-8 (a JSON document's escapes included: "\ud800"
 *     alone names no character) returns ORVEX_ERR_INVALID_ARGUMENT before
 *     anything changes, and makes orvex_init return NULL.
 *   - Every string the library hands out (out-parameters and result records)
 *     is allocated with the C allocator and freed with orvex_free_string;
 *     every event with orvex_free_event. Out-parameters are written on
 *     success; other results leave them as they were, except that a copy
 *     the C allocator could not make is set to NULL.
 *   - Every call but orvex_init and orvex_free_string takes the context
 *     first. A NULL context, or a NULL where an argument is required,
 *     returns ORVEX_ERR_INVALID_ARGUMENT before anything else happens.
 *   - No exception or C++ type crosses this interface. An exception inside
 *     the library is logged as "SDK Error: ..." and becomes the result code
 *     that the export's "Returns" line names.
 *   - Times are milliseconds since 1970; JSON documents are compact, with the
 *     members of every object in byte order of their names.
 *
 * Threads
 *   Every export may be called from any host thread. A turn
 *   (orvex_session_process_message) runs on the calling thread and its
 *   events are delivered on that thread; automation runs deliver theirs on
 *   the scheduler's worker threads, so two handler calls may run at once.
 *   A turn that asks for an approval or an answer blocks until the host
 *   calls orvex_session_set_approval or orvex_session_set_tool_user_response
 *   or stops the turn. The wait is registered before its
 *   event is handed over, so the host may answer from inside the handler of
 *   that very event (the turn waits while the handler runs, for instance
 *   while it asks its user) or from any other thread, at once or later.
 *   orvex_free stops the turns running on other threads and waits for
 *   them; no other call on the same context may run concurrently with it.
 *
 * Sharing a base directory
 *   Several contexts, in one process or in several, may work over one base
 *   directory and database. Each change writes only what it changes, at
 *   once; each context reads the others' changes when it next looks (a
 *   session destroyed elsewhere is unknown here too); an automation's slot
 *   runs in one of the contexts whose scheduler runs; ids are never handed
 *   out twice. A change that cannot be stored (a full or read-only disk, the
 *   database locked by another connection for more than 5 seconds) changes
 *   nothing and returns the error its "Returns" line names.
 *
 * Events
 *   Every event is a type and one compact JSON object. Each object carries
 *   "sequence", counted 1, 2, ... per context (events of two threads may
 *   reach the handler out of that order), except agent.tool.text_delta. The
 *   events of a turn also carry "sessionId" (a subagent's turn: its own
 *   session id, "agent-" and 8 hex digits) and "conversation_id" (32 hex
 *   digits, one per turn), except where noted.
 *
 *   Thread "turn" is the thread running the turn: the caller of
 *   orvex_session_process_message or, in an automation run, a scheduler
 *   worker thread ("worker"); a subagent runs on its parent's turn thread.
 *
 *   type                    thread data members besides those
 *   agent.message_start     turn   "status": "started"
 *   agent.thinking_delta    turn   "thinking": the next piece of the reasoning
 *   agent.text_delta        turn   "text": the next piece of the answer
 *   agent.tool_call         turn   "id", "name", "input" (the arguments, a JSON
 *                                  value), "need_user_response": when true, the
 *                                  call waits for
 *                                  orvex_session_set_tool_user_response with
 *                                  "id" as its tool_call_id. Arguments that are
 *                                  not JSON add "is_error": true and "error"
 *   agent.approval          turn   "command" (what to approve), "tool_call_id"
 *                                  (for orvex_session_set_approval). A shell
 *                                  command asks before it runs, also when the
 *                                  model asked to run it unconfined; a write
 *                                  its confinement refused never asks. A shell
 *                                  call whose "unconfined" parameter lifts the
 *                                  confinement of commands (where they run
 *                                  confined) adds "unconfined": true: approved,
 *                                  it runs with all of the user's rights,
 *                                  whatever its command looks like; no other
 *                                  approval has the member. When the
 *                                  iteration budget is spent: "command" "Max
 *                                  iterations reached, Want to continue?",
 *                                  "tool_call_id" "max_iterations_reached_" and
 *                                  8 hex digits, and no "conversation_id"
 *   agent.tool_result       turn   "tool_call_id", "content"; a failed call
 *                                  adds "is_error": true
 *   agent.message_end       turn   nothing more after a complete answer;
 *                                  "error" (the final text) when the turn was
 *                                  stopped, refused to go on, its model call
 *                                  failed or its transcript refused a message
 *   agent.tool.text_delta   turn   only "tool_call_id" and "delta" (an MCP
 *                                  server's progress notification, any JSON
 *                                  value): no "sequence", "sessionId" or
 *                                  "conversation_id"
 *   automation.run_started  worker "status": "running", "name", "schedule",
 *                                  "prompt", "model", "sessionId",
 *                                  "workspaceDir"; no "conversation_id"
 *   automation.run_finished worker "status" ("completed" or "failed"),
 *                                  "content" (the answer, or why it failed),
 *                                  "sessionId", "name", "workspaceDir"; a run
 *                                  that could not start its session: only
 *                                  "status": "failed" and "error"
 *
 *   Within a turn: agent.message_start; the deltas of each model reply as
 *   they stream; for a reply with tool calls, all its agent.tool_call
 *   events, then per call an agent.approval when it needs one and its
 *   agent.tool_result; when the budget is spent, agent.approval; last
 *   agent.message_end. A turn whose model cannot be resolved raises none.
 *   An automation run's turn comes between its two automation events.
 */
#ifndef ORVEX_C_H
#define ORVEX_C_H

#include <stdbool.h>
#include <stdint.h>

/* ORVEX_API, the context handle, result codes and events: the same for both
 * libraries. */
#include "orvex_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Out-record of orvex_session_process_message; free each string with
 * orvex_free_string. */
typedef struct orvex_message_result_t {
    char* text;           /* joined text blocks of the final answer */
    char* session_id;     /* copy of the session id passed in */
    int32_t total_tokens; /* total tokens of the final reply, 0 without usage */
    char* status;         /* "complete", "incomplete" or "error" */
} orvex_message_result_t;

/* Decisions for orvex_session_set_approval. The library treats any value
 * other than ORVEX_APPROVAL_APPROVED and ORVEX_APPROVAL_TIMEOUT as a denial;
 * ORVEX_APPROVAL_PENDING is the state of a wait and denies when sent. */
typedef enum orvex_approval_decision_t {
    ORVEX_APPROVAL_APPROVED = 0,
    ORVEX_APPROVAL_DENIED = 1,
    ORVEX_APPROVAL_TIMEOUT = 2, /* the host gave up waiting for its user */
    ORVEX_APPROVAL_PENDING = 3
} orvex_approval_decision_t;

/* Kinds for orvex_set_python_binary and orvex_set_node_binary. A managed
 * runtime lives in a directory of its own and is preferred; any kind other
 * than ORVEX_RUNTIME_MANAGED declares a system runtime. */
typedef enum orvex_runtime_kind_t {
    ORVEX_RUNTIME_MANAGED = 0,
    ORVEX_RUNTIME_SYSTEM = 2
} orvex_runtime_kind_t;

/* ---- Context ---------------------------------------------------------- */

/* Builds a context. Each argument may be NULL or empty for its default:
 * ~/.orvex, <base>/workspace, <base>/orvex.db. The base directory and the
 * database's folder are created. Before the logger exists, progress and
 * failure lines go to standard output and standard error.
 * Returns: the new context; NULL on any failure, a path that is not UTF-8
 * among them ("Failed to initialize Orvex SDK: the base directory is not
 * UTF-8 text" on standard error). */
ORVEX_API orvex_context* orvex_init(const char* base_dir, const char* workspace_dir,
                                    const char* db_path);

/* Stops the turns that run on other threads, as orvex_session_stop_all
 * does (a turn waiting for an approval or an answer ends too), and waits
 * until each orvex_session_process_message has returned (a handler that
 * waits for the thread calling orvex_free keeps its turn from ending); a
 * turn asked for meanwhile is refused. Then stops the automation scheduler
 * (waiting for runs in flight), shuts the plugins down and destroys the
 * context; events not yet returned are freed and the sessions' private
 * temporary folders removed. No other call on the same context may run
 * concurrently, nor follow a call that returned ORVEX_OK.
 * Called from inside the event handler (on the thread of a turn or an
 * automation run of this context, which it would wait for) it frees
 * nothing: the context goes on working.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context or a
 * call from inside the event handler; ORVEX_ERR_INTERNAL when tear-down was
 * interrupted. */
ORVEX_API orvex_result_t orvex_free(orvex_context* ctx);

/* ---- Events ----------------------------------------------------------- */

/* Installs (or, with NULL, clears) the event handler. Clearing it frees the
 * events the host still holds. Without a handler an event is freed at once.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context;
 * ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_set_event_handler(orvex_context* ctx, orvex_event_handler_t handler,
                                                 void* user_data);

/* Returns an event the handler received.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument or an
 * event that is not pending (already returned, or from another context);
 * ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_free_event(orvex_context* ctx, const orvex_event_t* event);

/* Frees a string the library returned; NULL is ignored.
 * Returns: nothing. */
ORVEX_API void orvex_free_string(char* str);

/* ---- Configuration ---------------------------------------------------- */

/* Adds or replaces one model provider from a JSON document (its "id" or
 * "provider", "baseUrl", "apiKey", "models", ...). A failed call changes
 * nothing.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, a
 * missing or empty provider id, or text that is not UTF-8;
 * ORVEX_ERR_NOT_INITIALIZED without a provider registry; ORVEX_ERR_CONFIG
 * when the text is not a JSON object or a member has the wrong type (and for
 * any other failure). */
ORVEX_API orvex_result_t orvex_set_model_config(orvex_context* ctx, const char* config_json);

/* Registers an MCP server from a JSON document ("name", "url", optional
 * "auth_token", "timeout", "deferred"/"defer_tools") and offers its tools to
 * the main agent. Blocks while the server is asked for its tools; a server
 * that cannot be reached is logged and still counts as registered.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL or empty
 * argument, text that is not UTF-8, a missing "name" or "url", or a
 * document that is not JSON or has a wrongly typed member;
 * ORVEX_ERR_NOT_INITIALIZED without an MCP tool manager; ORVEX_ERR_INTERNAL
 * on any other failure. */
ORVEX_API orvex_result_t orvex_mcp_register_service(orvex_context* ctx, const char* service_json);

/* Declares a Python runtime the model is told to use (kind: an
 * orvex_runtime_kind_t). version, path and venv_dir may be NULL. One runtime
 * of each kind is kept; declaring it again replaces it.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context or text
 * that is not UTF-8 (nothing is declared); ORVEX_ERR_NOT_INITIALIZED without
 * a main agent; ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_set_python_binary(orvex_context* ctx, int kind, const char* version,
                                                 const char* path, const char* venv_dir);

/* Declares a Node runtime the model and the plugins are told to use, as
 * orvex_set_python_binary does; workspace_dir is its package folder.
 * Returns: as orvex_set_python_binary. */
ORVEX_API orvex_result_t orvex_set_node_binary(orvex_context* ctx, int kind, const char* version,
                                               const char* path, const char* workspace_dir);

/* ---- Sessions --------------------------------------------------------- */

/* Creates a session; *out_session_id receives its new id. display_name and
 * workspace_dir may be NULL (untitled; the context's workspace); the
 * workspace directory is created.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context or
 * out-parameter, text that is not UTF-8, a workspace that cannot be created,
 * or no main agent; ORVEX_ERR_SESSION when storing the session failed. */
ORVEX_API orvex_result_t orvex_session_create(orvex_context* ctx, const char* display_name,
                                              const char* workspace_dir, char** out_session_id);

/* Deletes a session: it leaves the listings and lookups, while its row is
 * kept, marked deleted, and its transcript file stays where it is; its
 * private temporary folder is removed. A turn running in it goes on.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, text
 * that is not UTF-8, an unknown session or no main agent; ORVEX_ERR_SESSION
 * when the deletion failed. */
ORVEX_API orvex_result_t orvex_session_destroy(orvex_context* ctx, const char* session_id);

/* Changes a session's display name.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, text
 * that is not UTF-8, an unknown session or no main agent; ORVEX_ERR_SESSION
 * when storing the name failed. */
ORVEX_API orvex_result_t orvex_session_rename(orvex_context* ctx, const char* session_id,
                                              const char* display_name);

/* Lists the sessions that are not automation runs, most recently updated
 * first, as {"sessions":[{"displayName","expertId","model","sessionId",
 * "status","updatedAt","workspaceDir"},...]}.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument or no
 * main agent; ORVEX_ERR_SESSION when the listing failed. */
ORVEX_API orvex_result_t orvex_session_list(orvex_context* ctx, char** out_json);

/* Writes a session's transcript as a JSON array, oldest first: the last
 * `limit` entries, or all of them when limit <= 0.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, text
 * that is not UTF-8, an unknown session or no main agent; ORVEX_ERR_SESSION
 * when the transcript exists but cannot be read. */
ORVEX_API orvex_result_t orvex_session_get_history(orvex_context* ctx, const char* session_id,
                                                   int limit, char** out_json);

/* Runs one whole turn on the calling thread; events stream to the handler
 * meanwhile. expert_id and custom_system may be NULL. A failed model call
 * still returns ORVEX_OK, with status "error" in the record; so does a turn
 * whose transcript refuses a message (the turn ends there, its text
 * "[Error: ...]" saying why, and the session is marked "failed"). Run one
 * turn per session at a time.
 * Returns: ORVEX_OK (the record is filled); ORVEX_ERR_INVALID_ARGUMENT for a
 * NULL argument, an unknown session, text that is not UTF-8, no main agent
 * or a context that orvex_free is ending; ORVEX_ERR_SESSION when the model
 * or its provider cannot be resolved (the session is marked "failed"), the
 * session cannot be marked "working" or its transcript cannot be read
 * (nothing of the turn is stored then), or the turn failed otherwise. */
ORVEX_API orvex_result_t orvex_session_process_message(orvex_context* ctx, const char* session_id,
                                                       const char* message, const char* model,
                                                       const char* expert_id,
                                                       const char* custom_system,
                                                       orvex_message_result_t* out_result);

/* Asks a session's turn to stop; the session is marked "terminated" until
 * the turn ends. A wait of the turn for an approval (taken as denied) or an
 * answer ends at once.
 * Returns: ORVEX_OK (also when no turn runs); ORVEX_ERR_INVALID_ARGUMENT
 * for a NULL argument, text that is not UTF-8, an unknown session or no
 * main agent; ORVEX_ERR_INTERNAL on an internal failure, or when the
 * "terminated" status cannot be stored (the turn is asked to stop all the
 * same). */
ORVEX_API orvex_result_t orvex_session_stop(orvex_context* ctx, const char* session_id);

/* Asks every running turn to stop, as orvex_session_stop does (their
 * sessions are marked "terminated"); a session without a running turn keeps
 * its status. It does not wait for the context lock, so it may be called
 * while another export runs.
 * Returns: ORVEX_OK (also without a main agent); ORVEX_ERR_INVALID_ARGUMENT
 * for a NULL context; ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_session_stop_all(orvex_context* ctx);

/* Answers a pending approval (an "agent.approval" event) with an
 * orvex_approval_decision_t: ORVEX_APPROVAL_APPROVED,
 * ORVEX_APPROVAL_TIMEOUT, anything else denies. Call it inside the handler
 * of that event or from any other thread (see Threads); a turn waits 120
 * seconds for the answer, not counting the time its handler takes, and then
 * takes it as denied; stopping the turn ends the wait at once, denied too.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, text
 * that is not UTF-8, an unknown session, no main agent, or no approval
 * pending for tool_call_id (never asked, already answered, timed out or
 * stopped); ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_session_set_approval(orvex_context* ctx, const char* session_id,
                                                    const char* tool_call_id, int decision);

/* Answers the question of a user-response tool (an "agent.tool_call" event
 * with "need_user_response" true, its "id" as tool_call_id); the response
 * becomes the tool's result. Call it inside the handler of that event or
 * from any other thread (see Threads). The question waits until answered or
 * the turn is stopped.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, text
 * that is not UTF-8 (the question keeps waiting), an unknown session, no
 * main agent, or no question pending for tool_call_id; ORVEX_ERR_INTERNAL
 * on an internal failure. */
ORVEX_API orvex_result_t orvex_session_set_tool_user_response(orvex_context* ctx,
                                                              const char* session_id,
                                                              const char* tool_call_id,
                                                              const char* response);

/* ---- Automations ------------------------------------------------------ */

/* Starts the automation scheduler thread; a second call starts nothing.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context;
 * ORVEX_ERR_NOT_INITIALIZED without a main agent; ORVEX_ERR_INTERNAL when
 * the thread cannot be started. */
ORVEX_API orvex_result_t orvex_automation_start(orvex_context* ctx);

/* Stops the scheduler, waiting for runs in flight (their events still
 * arrive meanwhile). Never call it from the handler of an event that an
 * automation run raised: the stop would wait for that very run.
 * Returns: ORVEX_OK (also when it was not running);
 * ORVEX_ERR_INVALID_ARGUMENT for a NULL context; ORVEX_ERR_NOT_INITIALIZED
 * without a main agent; ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_automation_stop(orvex_context* ctx);

/* Adds an automation; *out_id receives its id. schedule is a six-field
 * cron expression (seconds first); an invalid one is logged and runs an hour
 * later. name (default: the start of the prompt) and model may be NULL.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context or
 * out-parameter, a NULL or empty schedule, prompt or workspace_dir, or text
 * that is not UTF-8; ORVEX_ERR_NOT_INITIALIZED without a main agent;
 * ORVEX_ERR_INTERNAL when storing or copying the id failed. */
ORVEX_API orvex_result_t orvex_automation_add(orvex_context* ctx, const char* name,
                                              const char* schedule, const char* prompt,
                                              const char* model, const char* workspace_dir,
                                              char** out_id);

/* Removes an automation by its exact id. The sessions its runs created
 * stay and are listed as ordinary sessions from then on.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL or empty id, one
 * that is not UTF-8 or one that names no automation;
 * ORVEX_ERR_NOT_INITIALIZED without a main agent; ORVEX_ERR_INTERNAL when
 * storing failed. */
ORVEX_API orvex_result_t orvex_automation_remove(orvex_context* ctx, const char* automation_id);

/* Lists automations as {"count":n,"jobs":[{"enabled","id","model","name",
 * "prompt","schedule","workspace_dir"},...]}.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument;
 * ORVEX_ERR_NOT_INITIALIZED without a main agent; ORVEX_ERR_INTERNAL on an
 * internal failure. */
ORVEX_API orvex_result_t orvex_automation_list(orvex_context* ctx, char** out_json);

/* Lists the sessions that runs of existing automations created, as
 * {"sessions":[...]} with the members of orvex_session_list and
 * "automationId".
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument or no
 * main agent; ORVEX_ERR_SESSION when the listing failed. */
ORVEX_API orvex_result_t orvex_automation_list_sessions(orvex_context* ctx, char** out_json);

/* Updates an automation by id or unique id prefix; NULL or empty fields
 * stay, `enabled` is always applied.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL or empty id, one
 * that matches no automation (or several), or text that is not UTF-8;
 * ORVEX_ERR_NOT_INITIALIZED without a main agent; ORVEX_ERR_INTERNAL when
 * storing failed. */
ORVEX_API orvex_result_t orvex_automation_update(orvex_context* ctx, const char* automation_id,
                                                 const char* name, const char* schedule,
                                                 const char* prompt, const char* model,
                                                 const char* workspace_dir, bool enabled);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_C_H */
