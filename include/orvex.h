/*
 * orvex.h - C interface of liborvex, the older Orvex library of named agents.
 *
 * A host initialises one context over a base directory, creates named
 * agents, opens sessions by session key ("agent:<agent id>:<rest>") and runs
 * turns in them; each turn streams its events to the host's handler, every
 * event's data carrying where it came from ("source", "agentId",
 * "sessionKey") and a per-context "sequence" number. The one exception is
 * "agent.tool.text_delta", the streamed output of an MCP server's tool: its
 * data holds only "tool_call_id" and "delta" (the server's progress
 * notification), with no envelope and no sequence number. Sessions are kept
 * in files under <base>/agents/<agent id>/sessions/.
 *
 * Several contexts and processes over one base directory
 *   Contexts, in one process or in several, may share a base directory. A
 *   change to an agent's sessions or to the cron jobs holds a lock file
 *   beside its store (sessions.json.lock, cron.json.lock), reads the store
 *   as it is on disk, applies the one change and writes it back, so no
 *   context overwrites what another did; reads see what the others wrote.
 *   A call that finds the store locked by another process for more than 5
 *   seconds fails as a write that fails does. Each slot of a cron job runs
 *   once, in whichever context marks it in cron.json first. A call that
 *   returns an error has changed nothing, except where its description
 *   below says otherwise.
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
 *   - Agent ids are 1 to 64 characters of A-Z, a-z, 0-9, ".", "_" and "-",
 *     and neither "." nor "..": the id names a folder. Ids that differ only
 *     in case name the same agent.
 *   - Session keys, too, are compared without regard to case: an agent's
 *     store keeps every key lower-cased. orvex_new_session for the agent
 *     "Ops" returns "agent:Ops:<id>" (the id as given), which a turn's events
 *     carry as "sessionKey"; sessions.json and orvex_list_agent_sessions show
 *     it as "agent:ops:<id>". Either spelling reaches the same session.
 *   - This header and orvex_c.h declare different functions under some of
 *     the same names (orvex_init, ...): a host includes one of them. A host
 *     that uses both libraries loads them with dlopen (RTLD_LOCAL); each
 *     library's exports carry its own symbol version (ORVEX_1 here).
 *
 * Threads
 *   Every export may be called from any host thread. A turn
 *   (orvex_agent_process_message) runs on the calling thread and its events
 *   are delivered on that thread. A turn that asks for an approval or an
 *   answer blocks until the host calls orvex_set_approval_response or
 *   orvex_set_tool_user_input, or stops the turn. The request is registered
 *   before its event is handed over, so the host may answer from inside the
 *   handler of that very event or from any other thread, at once or later.
 *   orvex_free stops the turns running on other threads and waits for
 *   them; no other call on the same context may run concurrently with it.
 *   Cron runs take place on the context's own cron thread, and their events
 *   are delivered there. orvex_free waits for a run in flight to end; called
 *   from the handler it frees nothing (see orvex_free).
 */
#ifndef ORVEX_H
#define ORVEX_H

#include <stdbool.h>
#include <stdint.h>

/* ORVEX_API, the context handle, result codes and events: the same for both
 * libraries. */
#include "orvex_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Out-record of orvex_agent_process_message, filled on success only; free
 * each string with orvex_free_string. */
typedef struct orvex_agent_response_t {
    char* content;        /* the answer of the turn; empty when it gave none;
                             why, when its messages could not be stored */
    char* session_key;    /* copy of the session key passed in */
    int32_t total_tokens; /* always 0 */
    char* stop_reason;    /* the turn's stop reason; empty when it gave none;
                             "error" when its messages could not be stored */
} orvex_agent_response_t;

/* Decisions for orvex_set_approval_response. Every value other than
 * ORVEX_APPROVAL_APPROVED and ORVEX_APPROVAL_TIMEOUT denies. */
typedef enum orvex_approval_decision_t {
    ORVEX_APPROVAL_APPROVED = 0,
    ORVEX_APPROVAL_DENIED = 1,
    ORVEX_APPROVAL_TIMEOUT = 2
} orvex_approval_decision_t;

/* ---- Context ---------------------------------------------------------- */

/* Builds a context. Each argument may be NULL or empty for its default:
 * ~/.orvex and <base>/workspace. The base directory is created; old files
 * in <base>/logs are pruned. No agent exists until orvex_create_agent.
 * Progress lines go to standard output, failures to standard error.
 * Returns: the new context; NULL on any failure, a directory that is not
 * UTF-8 among them ("Failed to initialize Orvex SDK: the base directory is
 * not UTF-8 text" on standard error). */
ORVEX_API orvex_context* orvex_init(const char* base_dir, const char* workspace_dir);

/* Stops the turns that run on other threads, each as orvex_agent_stop does
 * (a wait for an approval or an answer ends at once; its subagents are
 * cancelled), and waits until each orvex_agent_process_message has
 * returned (a handler that waits for the thread calling orvex_free keeps
 * its turn from ending); a turn asked for meanwhile is refused. Then stops
 * the cron thread, waiting for a run in flight to end (it is not stopped),
 * shuts the plugins down and destroys the context; events not yet returned
 * are freed and the sessions' private temporary folders removed. No other
 * call on the same context may run concurrently, nor follow a call that
 * returned ORVEX_OK.
 * Called from inside the event handler (on the thread of a turn or a cron
 * run of this context, which it would wait for) it frees nothing: the
 * context goes on working.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context or a
 * call from inside the event handler; ORVEX_ERR_INTERNAL when tear-down was
 * interrupted (the context stays). */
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

/* Adds or replaces one model provider from a JSON document ("id" or
 * "provider", "baseUrl", "api_key", "models", ...), used by every agent of
 * the context. The key is read from "api_key" only ("apiKey" is not read); a
 * provider left without a key is logged as a warning when a turn first uses
 * it, and its requests carry an empty bearer token.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, a
 * missing or empty provider id, or text that is not UTF-8;
 * ORVEX_ERR_NOT_INITIALIZED without a provider registry; ORVEX_ERR_CONFIG
 * when the text is not a JSON object, a member has the wrong type, or for
 * any other failure. */
ORVEX_API orvex_result_t orvex_set_model_config(orvex_context* ctx, const char* config_json);

/* Registers an MCP server from a JSON document ("name", "url", optional
 * "auth_token" and "timeout" in seconds, 30 by default) and offers its tools
 * to every agent of the context. Blocks while the server is asked for its
 * tools; a server that cannot be reached is logged and still counts as
 * registered.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL or empty
 * argument, text that is not UTF-8, a missing "name" or "url", or a
 * document that is not JSON or has a wrongly typed member;
 * ORVEX_ERR_NOT_INITIALIZED without an MCP tool manager; ORVEX_ERR_INTERNAL
 * on any other failure. */
ORVEX_API orvex_result_t orvex_mcp_register_service(orvex_context* ctx, const char* service_json);

/* ---- Agents ----------------------------------------------------------- */

/* Creates the named agent (empty id: "main") with its session store under
 * <base>/agents/<agent id>/sessions, which a later context over the same
 * base directory finds again. Creating an existing agent changes nothing.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument or an
 * id that is not an agent id (text that is not UTF-8 never is); ORVEX_ERR_NOT_INITIALIZED when the context
 * lacks a component; ORVEX_ERR_INTERNAL on any other failure (for example a
 * folder that cannot be created). */
ORVEX_API orvex_result_t orvex_create_agent(orvex_context* ctx, const char* agent_id);

/* ---- Sessions --------------------------------------------------------- */

/* Creates a session of the agent; *out_session_key receives its key
 * "agent:<agent id>:<8-4-4-4-12 hexadecimal id>", the agent id as given
 * (the store keeps it lower-cased, see Conventions). display_name may be NULL;
 * workspace_dir may be NULL or empty for the context's workspace, and is
 * created.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, text
 * that is not UTF-8, a bad agent id, an agent not created, or a workspace
 * that cannot be created; ORVEX_ERR_SESSION when storing the session
 * failed. */
ORVEX_API orvex_result_t orvex_new_session(orvex_context* ctx, const char* agent_id,
                                           const char* display_name, const char* workspace_dir,
                                           char** out_session_key);

/* The session's transcript as a JSON array of entries {"id", "message",
 * "parent_id", "timestamp", "type"}, oldest first: with limit 1 or more the
 * last limit entries, otherwise all, without leading tool results. A key the
 * agent's store does not know gives [].
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, a key
 * that is not a session key (text that is not UTF-8 never is), a bad agent
 * id or an agent not created; ORVEX_ERR_SESSION when the transcript could
 * not be read. */
ORVEX_API orvex_result_t orvex_get_history(orvex_context* ctx, const char* session_key, int32_t limit,
                                           char** out_json);

/* Deletes the session, its transcript and its direct child sessions, and
 * removes their private temporary folders. A key the store does not know
 * changes nothing. The transcripts are removed only once sessions.json no
 * longer lists the sessions.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT as orvex_get_history;
 * ORVEX_ERR_SESSION when the deletion failed: when sessions.json could not
 * be written nothing is deleted; when only a transcript could not be
 * removed, the sessions are gone but that file stays. */
ORVEX_API orvex_result_t orvex_delete_session(orvex_context* ctx, const char* session_key);

/* Starts the session afresh under the same key: its transcript is kept
 * beside it as <session id>.jsonl.reset.<ms> and a new one begins. A key the
 * store does not know changes nothing.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT as orvex_get_history;
 * ORVEX_ERR_SESSION when the reset failed: when sessions.json could not be
 * written nothing changed; when only the old transcript could not be
 * renamed, the session starts afresh and that file keeps its name. */
ORVEX_API orvex_result_t orvex_reset_session(orvex_context* ctx, const char* session_key);

/* Gives the session a new display name. A key the store does not know
 * changes nothing.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT as orvex_get_history, or a
 * NULL or non-UTF-8 name; ORVEX_ERR_SESSION when storing failed. */
ORVEX_API orvex_result_t orvex_rename_session(orvex_context* ctx, const char* session_key,
                                              const char* display_name);

/* The agent's sessions, newest first, as {"sessions":[{"displayName",
 * "sessionKey", "updatedAt", "workspaceDir"}, ...]}, each key lower-cased
 * as the store keeps it.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, a bad
 * agent id (text that is not UTF-8 never is) or an agent not created;
 * ORVEX_ERR_SESSION when the listing failed. */
ORVEX_API orvex_result_t orvex_list_agent_sessions(orvex_context* ctx, const char* agent_id,
                                                   char** out_json);

/* ---- Turns ------------------------------------------------------------ */

/* Runs one turn of the session on the calling thread: the message is added
 * to the transcript, the model is asked (with system_prompt as the whole
 * system prompt when it is not NULL or empty, else the built one) and the
 * tools it calls are run; the events arrive at the handler meanwhile, the
 * answer last as "agent.message_end" {"content": ...}. A turn that is
 * stopped or fails inside the loop still returns ORVEX_OK, with the content
 * it kept.
 * model is "<provider id>/<model>" or a bare model, where <model> is the
 * "id" or "name" of a model that orvex_set_model_config listed (a bare one
 * must be listed by exactly one provider). Nothing else chooses the model:
 * agents have no default, and an empty model is looked up like any other
 * text, so it finds the first model listed without a "name" (or without an
 * "id"): with one provider configured as {"models":[{"id":"gpt-4o"}]} it is
 * gpt-4o; with such models under two providers, or none, it finds nothing.
 * A model that is not found fails the call before the turn starts
 * (ORVEX_ERR_SESSION, no events; the message stays in the transcript).
 * A turn whose messages cannot be added to the transcript (a full or
 * read-only disk, the store locked by another process) ends at the first
 * such message with "agent.message_end" {"error": why}: the call returns
 * ORVEX_OK with stop_reason "error" and the reason as content, for
 * instance "Failed to store the turn's messages: Failed to write
 * transcript: <path> (No space left on device)". When the user's message
 * itself cannot be stored, the model is not asked.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, text
 * that is not UTF-8, a key that is not a session key, an agent not created,
 * an unknown session or a context that orvex_free is ending;
 * ORVEX_ERR_SESSION when the turn failed with an
 * error, among them a model that is not found (out_response is then not
 * filled). */
ORVEX_API orvex_result_t orvex_agent_process_message(orvex_context* ctx, const char* session_key,
                                                     const char* message, const char* system_prompt,
                                                     const char* model, orvex_agent_response_t* out_response);

/* Asks the session's running turn to stop; a wait for an approval or an
 * answer ends at once. A session without a turn is not an error.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, a key
 * that is not a session key (text that is not UTF-8 never is) or an agent
 * not created; ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_agent_stop(orvex_context* ctx, const char* session_key);

/* Asks every running turn of every agent to stop.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context;
 * ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_agent_stop_all(orvex_context* ctx);

/* Answers the approval the session's turn waits for (an "agent.approval"
 * event, whose data holds "command", "agent_id" and "session_key"; a shell
 * call whose "unconfined" parameter lifts the confinement of commands, where
 * they run confined, adds "unconfined": true, which no other approval has):
 * ORVEX_APPROVAL_APPROVED runs the command (unconfined, also when
 * the model asked to run it unconfined), ORVEX_APPROVAL_TIMEOUT
 * reports a time-out, any other value denies.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, a key
 * that is not a session key (text that is not UTF-8 never is), an agent not
 * created or no approval pending;
 * ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_set_approval_response(orvex_context* ctx, const char* session_key,
                                                     int32_t decision);

/* Answers the user-input tool the session's turn waits for (an
 * "agent.tool_call" with "need_user_input" true); the text becomes the
 * tool's result.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument, text
 * that is not UTF-8, a key that is not a session key, an agent not created
 * or no answer pending; ORVEX_ERR_INTERNAL on an internal failure. */
ORVEX_API orvex_result_t orvex_set_tool_user_input(orvex_context* ctx, const char* session_key,
                                                   const char* input);

/* ---- Cron jobs -------------------------------------------------------- */
/* Jobs live in <base directory>/cron.json and survive the context. A
 * due job runs on the context's cron thread as one turn of its message in a
 * fresh session "agent:<agent id>:cron:<hex>" of its agent; the handler gets
 * "cron.run_started", the turn's events and "cron.run_finished" {"status":
 * "completed" or "failed"}, each with "source":"cron", "trigger", "runId"
 * and "jobId". Schedules have five fields (minute, hour, day of month,
 * month, day of week) in local time. Job ids may be given as any unique
 * prefix. */

/* Adds an enabled job. agent_id NULL or empty files it under "main"; name
 * NULL or empty names it after the first 40 bytes of the message (never
 * cutting a character). model is kept as given (NULL as empty) and each run
 * looks it up as orvex_agent_process_message does: there is no agent
 * default, so an empty model runs the first model listed without a "name"
 * when exactly one provider lists such a model, and otherwise the run ends
 * with "cron.run_finished" {"status":"failed"}. The new id ("cron_<hex>") goes
 * to *out_job_id, freed with orvex_free_string.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context or
 * out_job_id, an empty or NULL schedule, message or workspace_dir, text that
 * is not UTF-8, a bad agent id or an agent not created; ORVEX_ERR_INTERNAL
 * for a schedule that does not parse or a cron.json that could not be
 * written or stayed locked (nothing is added in either case), or an id that
 * could not be copied (the job stays added); ORVEX_ERR_NOT_INITIALIZED when
 * the context has no scheduler. */
ORVEX_API orvex_result_t orvex_cron_add(orvex_context* ctx, const char* agent_id, const char* name,
                                        const char* schedule, const char* message, const char* model,
                                        const char* workspace_dir, char** out_job_id);

/* Removes the job with that id or unique id prefix.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context, an empty
 * or non-UTF-8 id, or no job matching; ORVEX_ERR_INTERNAL when cron.json
 * could not be written or stayed locked (nothing changes);
 * ORVEX_ERR_NOT_INITIALIZED when the context has no scheduler. */
ORVEX_API orvex_result_t orvex_cron_remove(orvex_context* ctx, const char* job_id);

/* The jobs in list order as {"count": n, "jobs": [{"agentId", "enabled",
 * "id", "message", "model", "name", "schedule", "workspace_dir"}, ...]};
 * freed with orvex_free_string.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL argument;
 * ORVEX_ERR_INTERNAL when the text could not be copied (*out_json is then
 * NULL) or cron.json stayed locked; ORVEX_ERR_NOT_INITIALIZED when the
 * context has no scheduler. */
ORVEX_API orvex_result_t orvex_cron_list(orvex_context* ctx, char** out_json);

/* Enables (any true value) or disables the job with that id or unique id
 * prefix; enabling schedules its next run from now.
 * Returns: ORVEX_OK; ORVEX_ERR_INVALID_ARGUMENT for a NULL context, an empty
 * or non-UTF-8 id, or no job matching; ORVEX_ERR_INTERNAL when cron.json
 * could not be written or stayed locked (nothing changes);
 * ORVEX_ERR_NOT_INITIALIZED when the context has no scheduler. */
ORVEX_API orvex_result_t orvex_cron_set_enabled(orvex_context* ctx, const char* job_id, bool enabled);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */
