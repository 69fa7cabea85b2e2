// Ids, random hex, Base64, trimming and dates.
#include "core/utils.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <stdexcept>

#include "core/local_time.h"
#include "platform/system_info.h"

namespace orvex {

namespace {

// One engine per thread and purpose. A single 32-bit seed would make
// collisions between the ids of many threads likely, so each engine gets a
// full seed sequence of random-device words.
std::mt19937 MakeSeededEngine() {
    std::random_device device;
    std::array<std::random_device::result_type, 8> words{};
    for (auto& word : words) word = device();
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937(seq);
}

// A process forked from this one starts with a copy of every engine, and
// would draw what its parent and its siblings draw next: the same ids, the
// same names for temporary files. An engine is seeded again in a process
// other than the one that seeded it.
struct ProcessEngine {
    std::mt19937 engine;
    int seeded_in = 0;  // process id; 0 before the first use

    std::mt19937& get() {
        const int pid = CurrentProcessId();
        if (seeded_in != pid) {
            engine = MakeSeededEngine();
            seeded_in = pid;
        }
        return engine;
    }
};

std::mt19937& IdEngine() {
    thread_local ProcessEngine engine;
    return engine.get();
}

std::mt19937& HexEngine() {
    thread_local ProcessEngine engine;
    return engine.get();
}

std::mt19937& NumberEngine() {
    thread_local ProcessEngine engine;
    return engine.get();
}

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kHexDigits[(value >> shift) & 0xF]);
    }
}

bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",
                                   "May",     "June",     "July",      "August",
                                   "September", "October", "November", "December"};

// Reads 1..max_digits decimal digits at text[pos]; advances pos.
bool ReadNumber(const std::string& text, size_t& pos, int max_digits, int& out) {
    int value = 0;
    int digits = 0;
    while (pos < text.size() && digits < max_digits && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++digits;
    }
    out = value;
    return digits > 0;
}

}  // namespace

std::string GenerateId() {
    auto& engine = IdEngine();
    const uint32_t a = engine();
    const uint32_t b = engine();
    const uint32_t c = engine();
    const uint32_t d = engine();
    std::string id;
    id.reserve(36);
    AppendHex(id, a, 8);
    id.push_back('-');
    AppendHex(id, b >> 16, 4);
    id.push_back('-');
    AppendHex(id, b & 0xFFFF, 4);
    id.push_back('-');
    AppendHex(id, c >> 16, 4);
    id.push_back('-');
    AppendHex(id, c & 0xFFFF, 4);
    AppendHex(id, d, 8);
    return id;
}

uint32_t RandomUint32() { return static_cast<uint32_t>(NumberEngine()()); }

std::string RandomHexString(size_t n) {
    auto& engine = HexEngine();
    std::uniform_int_distribution<int> digit(0, 15);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(kHexDigits[digit(engine)]);
    return out;
}

std::string Base64Encode(const std::string& bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        throw std::length_error("Base64 input too large");
    }
    std::unique_ptr<BIO, decltype(&BIO_free_all)> chain(BIO_new(BIO_f_base64()), &BIO_free_all);
    BIO* mem = BIO_new(BIO_s_mem());
    if (!chain || !mem) {
        BIO_free(mem);
        throw std::runtime_error("Base64 encoder unavailable");
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), mem);
    if (BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size())) !=
            static_cast<int>(bytes.size()) ||
        BIO_flush(chain.get()) != 1) {
        throw std::runtime_error("Base64 encoding failed");
    }
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(mem, &buffer);
    return std::string(buffer->data, buffer->length);
}

std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string TrimWhitespace(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && IsCSpace(text[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && IsCSpace(text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

int64_t ParseDate(const std::string& text) {
    if (text.size() < 10) return 0;
    // "%Y-%m-%d": up to four year digits, one or two for month and day,
    // anything after the day ignored.
    size_t pos = 0;
    int year = 0, month = 0, day = 0;
    if (!ReadNumber(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-') return 0;
    if (!ReadNumber(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-') return 0;
    if (!ReadNumber(text, pos, 2, day)) return 0;
    if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // timegm normalises e.g. February 30 into March.
    const time_t seconds = timegm(&tm);
    if (seconds == static_cast<time_t>(-1)) return 0;
    return static_cast<int64_t>(seconds) * 1000;
}

std::string FormatCurrentDateTime() {
    // Standard-time bias in minutes (UTC = local + bias); daylight saving is
    // deliberately not applied.
    long bias_minutes = 0;
    const std::tm local = LocalTimeWithBias(std::time(nullptr), &bias_minutes);
    const long hours = (bias_minutes < 0 ? -bias_minutes : bias_minutes) / 60;

    char clock[64];
    std::snprintf(clock, sizeof(clock), "%02d, %04d at %02d:%02d:%02d", local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = kWeekdays[local.tm_wday % 7];
    out += ", ";
    out += kMonths[local.tm_mon % 12];
    out += ' ';
    out += clock;
    out += " GMT";
    out += bias_minutes <= 0 ? '+' : '-';
    out += std::to_string(hours);
    return out;
}

int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace orvex
