// The main of every gtest program under tests/ (in place of gtest_main). On
// top of gtest's own it keeps the threads label honest:
//
// - It counts the threads each test starts, its own and the engine's, by
//   standing in for pthread_create, and fails a test that started one
//   without being marked (support/threaded_tests.h). A thread inherits the
//   test it was started in, so a thread that a server or a scheduler starts
//   for the test counts for it, while one left behind by an earlier test in
//   the same run does not count for the next. Threads a suite starts in its
//   SetUpTestSuite count for each of its tests.
// - --gtest_filter=@threads selects the marked tests, to list or to run,
//   and --gtest_filter=-@threads the others: CMake discovers each program
//   twice that way and gives the first set the CTest label `threads`.
// - The test ThreadedTestMarks.NameExistingTests fails for a mark that names
//   no test, say after a rename.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "support/threaded_tests.h"

namespace {

// The scope a thread was started in: a test, a suite's setup, or nothing
// (0: before the first test, between suites). Test and suite scopes share
// one serial, so they never collide.
thread_local uint64_t t_scope = 0;
std::atomic<uint64_t> g_next_scope{1};
std::atomic<uint64_t> g_test_scope{0};
std::atomic<uint64_t> g_suite_scope{0};
std::atomic<int> g_started_in_test{0};
std::atomic<int> g_started_in_suite{0};

struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
    uint64_t scope;
};

void* StartInScope(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    t_scope = start.scope;
    return start.routine(start.arg);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate NextPthreadCreate() {
    // The next definition after this program's: the sanitizer's interceptor
    // under ASan and TSan, the C library's otherwise.
    static const auto next = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

class ThreadWatch : public testing::EmptyTestEventListener {
public:
    void OnTestSuiteStart(const testing::TestSuite&) override {
        g_started_in_suite = 0;
        g_suite_scope = g_next_scope++;
        t_scope = g_suite_scope;
    }

    void OnTestStart(const testing::TestInfo&) override {
        g_started_in_test = 0;
        g_test_scope = g_next_scope++;
        t_scope = g_test_scope;
    }

    void OnTestEnd(const testing::TestInfo& info) override {
        const int started = g_started_in_test + g_started_in_suite;
        if (started > 0 && !orvex::test::IsMarkedThreaded(info)) {
            std::string suite;
            std::string test;
            orvex::test::WrittenName(info, &suite, &test);
            ADD_FAILURE() << "This test started " << started
                          << " thread(s) but is not marked as threaded, so the ThreadSanitizer run (ctest -L threads) "
                             "leaves it out. Mark it where it is written (support/threaded_tests.h): "
                          << "ORVEX_THREADED_TEST(" << suite << ", " << test << "); or ORVEX_THREADED_SUITE(" << suite
                          << ");";
        }
        g_test_scope = 0;
        t_scope = g_suite_scope;
    }

    void OnTestSuiteEnd(const testing::TestSuite&) override {
        g_suite_scope = 0;
        t_scope = 0;
    }
};

std::string Join(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ':';
        joined += name;
    }
    return joined;
}

class MarksNameExistingTests : public testing::Test {
public:
    void TestBody() override {
        for (const orvex::test::ThreadedMark& mark : orvex::test::MarksWithoutTests()) {
            ADD_FAILURE_AT(mark.file, mark.line)
                << "The threads mark for " << mark.suite << (mark.test != nullptr ? "." : "")
                << (mark.test != nullptr ? mark.test : "") << " names no test of this program.";
        }
    }
};

}  // namespace

// Every pthread_create of the program and of the libraries it loads lands
// here first: the symbol is exported (default visibility, which the build
// otherwise hides, and tests/CMakeLists.txt), and the program comes before
// every library in the lookup order.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*routine)(void*), void* arg) noexcept {
    const uint64_t scope = t_scope;
    if (scope == 0) return NextPthreadCreate()(thread, attr, routine, arg);
    auto* start = new (std::nothrow) ThreadStart{routine, arg, scope};
    if (start == nullptr) return EAGAIN;
    const int result = NextPthreadCreate()(thread, attr, StartInScope, start);
    if (result != 0) {
        delete start;
        return result;
    }
    if (scope == g_test_scope) {
        ++g_started_in_test;
    } else if (scope == g_suite_scope) {
        ++g_started_in_suite;
    }
    return 0;
}

namespace {

// The engine's browser bridge is one per process and listens on a pipe
// whose name all of the user's processes share, so test programs running
// at once would relay through one another and could end in the middle of
// each other's work. Each program gets a folder of its own for its pipes
// (its children share it), unless the environment already names one.
std::string OwnPipeFolder() {
    if (const char* set = std::getenv("ORVEX_PIPE_DIR"); set != nullptr && *set != '\0') return {};
    char folder[] = "/tmp/orvex-test-pipes-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return {};
    ::setenv("ORVEX_PIPE_DIR", folder, 1);
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string pipe_folder = OwnPipeFolder();
    testing::RegisterTest("ThreadedTestMarks", "NameExistingTests", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new MarksNameExistingTests; });
    testing::InitGoogleTest(&argc, argv);
    // Parameterised tests exist only once gtest has read its flags.
    const std::string filter = GTEST_FLAG_GET(filter);
    if (filter == "@threads") {
        const auto marked = orvex::test::RegisteredTests(true);
        GTEST_FLAG_SET(filter, marked.empty() ? std::string("-*") : Join(marked));
    } else if (filter == "-@threads") {
        GTEST_FLAG_SET(filter, "*-" + Join(orvex::test::RegisteredTests(true)));
    }
    testing::UnitTest::GetInstance()->listeners().Append(new ThreadWatch);
    const int result = RUN_ALL_TESTS();
    if (!pipe_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(pipe_folder, ignored);
    }
    return result;
}
