#include "core/tool_regex.h"

#include <pcre2.h>

namespace orvex {

namespace {

// Bounds for one match call: enough for any sane search, small enough that a
// catastrophic pattern on a megabyte line returns within a fraction of a second.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 100'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr size_t kJitStackMin = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

}  // namespace

struct ToolRegex::Code {
    pcre2_code* code = nullptr;
    bool whole = false;
    ~Code() { pcre2_code_free(code); }
};

ToolRegex::ToolRegex(std::string_view pattern, uint32_t flags) : code_(std::make_unique<Code>()) {
    // ECMAScript habits: \uhhhh escapes, empty classes [] and [^], "$" only at
    // the very end unless multiline.
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C | PCRE2_ALT_BSUX |
                       PCRE2_ALLOW_EMPTY_CLASS | PCRE2_DOLLAR_ENDONLY;
    if (flags & kCaseless) options |= PCRE2_CASELESS;
    if (flags & kMultiline) options |= PCRE2_MULTILINE | PCRE2_ALT_CIRCUMFLEX;
    if (flags & kDotAll) options |= PCRE2_DOTALL;
    // Anchoring given at compile time keeps the JIT; at match time it would not.
    if (flags & kWhole) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;

    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (context == nullptr) throw std::bad_alloc();
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_->whole = (flags & kWhole) != 0;
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                &error_code, &error_offset, context);
    pcre2_compile_context_free(context);
    if (code_->code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error_code, message, sizeof(message));
        throw RegexCompileError(reinterpret_cast<const char*>(message));
    }
    // Without JIT the interpreter runs the same pattern, only slower.
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

ToolRegex::~ToolRegex() = default;
ToolRegex::ToolRegex(ToolRegex&&) noexcept = default;
ToolRegex& ToolRegex::operator=(ToolRegex&&) noexcept = default;

struct ToolRegex::Matcher::State {
    const pcre2_code* code = nullptr;
    bool whole = false;
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    bool gave_up = false;
    ~State() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jit_stack);
    }
};

ToolRegex::Matcher::Matcher(const ToolRegex& regex) : state_(std::make_unique<State>()) {
    state_->code = regex.code_->code;
    state_->whole = regex.code_->whole;
    state_->data = pcre2_match_data_create_from_pattern(state_->code, nullptr);
    state_->context = pcre2_match_context_create(nullptr);
    if (state_->data == nullptr || state_->context == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(state_->context, kMatchLimit);
    pcre2_set_depth_limit(state_->context, kDepthLimit);
    pcre2_set_heap_limit(state_->context, kHeapLimitKiB);
    state_->jit_stack = pcre2_jit_stack_create(kJitStackMin, kJitStackMax, nullptr);
    if (state_->jit_stack != nullptr) pcre2_jit_stack_assign(state_->context, nullptr, state_->jit_stack);
}

ToolRegex::Matcher::~Matcher() = default;

std::optional<ToolRegex::Span> ToolRegex::Matcher::Find(std::string_view subject, size_t start) {
    if (start > subject.size()) return std::nullopt;
    // The pointer must not be null even for an empty subject.
    const char* data = subject.data() != nullptr ? subject.data() : "";
    const int rc = pcre2_match(state_->code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), start, 0,
                               state_->data, state_->context);
    // No match, a limit reached or any other engine error: nothing found;
    // anything but a plain "no match" is remembered as giving up.
    state_->gave_up = rc < 0 && rc != PCRE2_ERROR_NOMATCH;
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state_->data);
    // \K inside a lookahead can report an end before the start.
    if (ovector[1] < ovector[0]) return Span{ovector[0], 0};
    return Span{ovector[0], ovector[1] - ovector[0]};
}

bool ToolRegex::Matcher::GaveUp() const { return state_->gave_up; }

bool ToolRegex::Matcher::FullMatch(std::string_view subject) {
    if (state_->whole) return Find(subject, 0).has_value();
    const char* data = subject.data() != nullptr ? subject.data() : "";
    const int rc = pcre2_match(state_->code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), 0,
                               PCRE2_ANCHORED | PCRE2_ENDANCHORED, state_->data, state_->context);
    return rc >= 0;
}

}  // namespace orvex
