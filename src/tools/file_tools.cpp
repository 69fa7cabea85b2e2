// Registration of the file tools with their descriptions and schemas.
#include "tools/file_tools.h"

namespace orvex {

namespace {

// Fails the build when the bound changes, because Read's description below spells 262144 out as
// literal text; 256 << 10 is 262144, so the two must be changed together.
static_assert(kMaxReadResultBytes == 262144, "Read's description names the bound");
// Passed to Register as Read's description; its two mentions of 262144 are the ones the
// static_assert above guards.
constexpr const char* kReadDescription =
    "Read file contents with optional pagination. Prefer this tool over cat, type, head or tail in the shell. "
    "With only a path, returns the raw file text. With any of offset, limit or maxChars, returns the JSON object "
    "{path, content, offset, limit, total_lines, truncated, next_offset?}; next_offset is present only when more "
    "lines remain. One call returns at most 262144 bytes of text. A longer file read with only a path comes back "
    "in the JSON form from line 1 (without limit). When that bound ends a window early, content holds the whole "
    "lines that fit, truncated is true, a note says so and next_offset is the line to go on with; a single line "
    "longer than the bound is cut, line_truncated is true and the rest of that line is not shown. total_lines is "
    "left out when the file is larger than 262144 bytes and the window ends before its end. Text that is not "
    "UTF-8 is shown as Windows-1252.";

// A raw string literal, so the JSON text reaches nlohmann::json::parse unchanged, and a syntax
// error in it throws parse_error when RegisterFileTools runs rather than at compile time. Only
// path is required, and the defaults appear only as description text: the schema declares no
// default values.
constexpr const char* kReadSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path to read (absolute or relative to Orvex workspace root)"},
    "offset": {"type": "integer", "description": "Optional 1-indexed starting line (default 1)"},
    "limit": {"type": "integer", "description": "Optional max lines to return when paginating (default 500)"},
    "maxChars": {"type": "integer", "description": "Optional max characters in returned content (default 100000)"}
  },
  "required": ["path"]
})json";

// Registered as Write's description; the answer shape it states differs by whether mode is
// present.
constexpr const char* kWriteDescription =
    "Write file content with atomic replace semantics. Prefer this tool over echo, tee or Out-File in the shell. "
    "Missing parent directories are created. Modes: write (replace the content), append (add to the end), "
    "prepend (add to the start). Without a mode the answer is a plain-text confirmation; with a mode it is the "
    "JSON object {ok, path, mode}.";

// The enum limits mode to write, append and prepend. Path and content are required, and an empty
// content string still satisfies the schema.
constexpr const char* kWriteSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Target file path"},
    "content": {"type": "string", "description": "Text content to write"},
    "mode": {
      "type": "string",
      "enum": ["write", "append", "prepend"],
      "description": "Write strategy: overwrite file, append to end, or prepend to start (default write)"
    }
  },
  "required": ["path", "content"]
})json";

// One tool name serves both modes, so one text describes both, and which parameters matter follows
// from mode.
constexpr const char* kPatchDescription =
    "Targeted find-and-replace edits in files. Use this tool instead of sed or awk in the shell. "
    "Replace mode (the default) edits one file: old_string is replaced by new_string (old_string must be unique "
    "unless replace_all is true; white space is matched flexibly when there is no exact match). "
    "Patch mode applies a V4A multi-file patch (add, delete and update files) in one call; nothing is written "
    "unless every operation applies.";

// Only mode is required, because path, old_string and new_string matter only in replace mode and
// patch only in patch mode; those per-mode needs are stated only in the descriptions. Inside the
// raw string, the \n and \" in the patch example are JSON escapes, so parse turns them into real
// line breaks and quotes in the text the model sees.
constexpr const char* kPatchSchema = R"json({
  "type": "object",
  "properties": {
    "mode": {
      "type": "string",
      "enum": ["replace", "patch"],
      "default": "replace",
      "description": "Edit mode: 'replace' for targeted find-and-replace, 'patch' for V4A multi-file patches"
    },
    "path": {"type": "string", "description": "File path to edit (required for 'replace' mode)"},
    "old_string": {
      "type": "string",
      "description": "Text to find (required for 'replace' mode). Must be unique unless replace_all=true."
    },
    "new_string": {
      "type": "string",
      "description": "Replacement text (required for 'replace' mode). Can be empty string to delete."
    },
    "replace_all": {
      "type": "boolean",
      "default": false,
      "description": "Replace all occurrences in 'replace' mode (default false)"
    },
    "patch": {
      "type": "string",
      "description": "V4A patch text (required for 'patch' mode). Format:\n*** Begin Patch\n*** Update File: src/app.py\n@@ def main():\n     print(\"start\")\n-    run_old()\n+    run_new()\n*** Add File: notes.txt\n+first line\n*** Delete File: old.txt\n*** End Patch"
    }
  },
  "required": ["mode"]
})json";

// Registered as Glob's description; "letter case is ignored" corresponds to the kCaseless flag
// RunGlobTool compiles the pattern with.
constexpr const char* kGlobDescription =
    "Find files by glob pattern. Prefer this tool over find, dir or Get-ChildItem in the shell. "
    "Returns a paginated list of matching file paths relative to the search root, in the envelope "
    "{results, total, truncated, next_offset?}. '*' also matches '/', '**/' any leading directories, "
    "'{a,b}' alternatives; letter case is ignored.";

// RunGlobTool reads limit with a default of 50 and clamps it to 1..200, so 0 gives 1 and 500 gives
// 200; path defaults to "." there too.
constexpr const char* kGlobSchema = R"json({
  "type": "object",
  "properties": {
    "pattern": {"type": "string", "description": "Glob pattern to match file paths, e.g. *.cpp or src/**/*.hpp"},
    "path": {"type": "string", "description": "Base path to search under (default .)"},
    "limit": {"type": "integer", "description": "Max results in one page (default 50, max 200)"},
    "offset": {"type": "integer", "description": "1-indexed pagination offset (default 1)"}
  },
  "required": ["pattern"]
})json";

// Case is ignored because RunGrepTool always compiles with kCaseless; with isRegex false, it
// escapes the pattern before compiling.
constexpr const char* kGrepDescription =
    "Search file contents or file paths by regex or literal pattern. Prefer this tool over grep or rg in the "
    "shell. The search ignores letter case; set isRegex false to search literal text. output_mode content gives "
    "matched lines with path, line, text and text_truncated; files_only the unique matching files; count only "
    "{pattern, target, count, path}. Results are paginated by offset and limit in the envelope "
    "{results, total, truncated, next_offset?}; content lines are cut to line_max_chars (default 500). "
    "Binary files are skipped.";

// RunGrepTool clamps line_max_chars, so 10 becomes 32 and 5000 becomes 2000; it also rejects
// target and output_mode values outside their enums with an error.
constexpr const char* kGrepSchema = R"json({
  "type": "object",
  "properties": {
    "pattern": {"type": "string", "description": "Search pattern (regex by default)"},
    "target": {
      "type": "string",
      "enum": ["content", "path"],
      "description": "Search in file content lines or in file paths (default content)"
    },
    "path": {"type": "string", "description": "Base path to search under, file or directory (default .)"},
    "isRegex": {"type": "boolean", "description": "Interpret pattern as regex; set false for literal text (default true)"},
    "limit": {"type": "integer", "description": "Max results in one page (default 50, max 200)"},
    "offset": {"type": "integer", "description": "1-indexed pagination offset (default 1)"},
    "line_max_chars": {
      "type": "integer",
      "description": "Max characters per matched content line in output (default 500, clamped to 32..2000)"
    },
    "output_mode": {
      "type": "string",
      "enum": ["content", "files_only", "count"],
      "description": "Return matched lines, unique files, or only total count (default content)"
    },
    "glob": {
      "type": "string",
      "description": "Optional glob pattern to filter which file paths are searched, e.g. *.cpp or src/**/*.hpp"
    }
  },
  "required": ["pattern"]
})json";

// A handler that runs `run` with the registry's way with failing queries.
template <std::string (*run)(const ToolRegistry::ToolContext&, const nlohmann::json&, file_access::FileQueryErrors)>
ToolRegistry::ToolHandler WithQueryErrors(file_access::FileQueryErrors errors) {
    // Captures errors by value, so each handler keeps the setting read when RegisterFileTools ran;
    // it adapts the three-argument run to the two-argument ToolHandler signature.
    return [errors](const ToolRegistry::ToolContext& context, const nlohmann::json& params) {
        return run(context, params, errors);
    };
}

}  // namespace

void RegisterFileTools(ToolRegistry& registry) {
    // Read once, before any tool is registered; the same value goes to Read, Write and Glob.
    const file_access::FileQueryErrors errors = file_access::FileQueryErrorsOf(registry);
    registry.Register("Read", kReadDescription, nlohmann::json::parse(kReadSchema), WithQueryErrors<RunReadTool>(errors));
    registry.Register("Write", kWriteDescription, nlohmann::json::parse(kWriteSchema),
                      WithQueryErrors<RunWriteTool>(errors));
    // RunPatchTool and RunGrepTool already have the two-argument handler shape and take no
    // FileQueryErrors, so they are registered directly.
    registry.Register("Patch", kPatchDescription, nlohmann::json::parse(kPatchSchema), RunPatchTool);
    registry.Register("Glob", kGlobDescription, nlohmann::json::parse(kGlobSchema), WithQueryErrors<RunGlobTool>(errors));
    // Grep resolves its search root with the default AsNotFound, whatever the registry's setting
    // is.
    registry.Register("Grep", kGrepDescription, nlohmann::json::parse(kGrepSchema), RunGrepTool);
}

}  // namespace orvex
