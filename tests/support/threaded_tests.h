// Marks the tests that start threads: their own (std::thread, pthreads) or
// the engine's (a turn against the scripted model server, the automation
// scheduler, MCP clients, sidecars, the browser bridge, directory watchers,
// curl's resolver, a child spawned to die with its parent, ...). CTest gives
// the marked tests the label `threads`, and `ORVEX_TSAN=1 scripts/test` runs
// exactly those under ThreadSanitizer.
//
//     ORVEX_THREADED_SUITE(SharedBaseTest);          // every test of the suite
//     ORVEX_THREADED_TEST(FileLockTest, TakeInTurn);  // one test
//
// One line at namespace scope, beside the fixture or the test; every test
// program has this header in its precompiled prelude, so the file needs no
// include for it. A suite mark covers the suite's parameterised and typed
// instances too ("P/Suite.Name/x", "Suite/0.Name"), a test mark every
// instance of that test. C hosts and script tests carry the label through
// set_tests_properties beside their add_test (tests/CMakeLists.txt).
//
// The test programs' main (test_main.cpp) holds the marks to what the tests
// do: a test that starts a thread without being marked fails, saying so, and
// a mark that names no test fails the test ThreadedTestMarks.NameExistingTests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvex::test {

struct ThreadedMark {
    const char* suite;
    const char* test;  // nullptr: the whole suite
    const char* file;
    int line;
};

// Records a mark; called by the macros below while the program starts.
int MarkThreaded(const char* suite, const char* test, const char* file, int line);

// The suite and test as the test was written: "P/Suite" with "Name/x" is
// Suite and Name, and so are "Suite/0" and "P/Suite/0" with "Name".
void WrittenName(const testing::TestInfo& info, std::string* suite, std::string* test);

// Whether a mark covers this registered test.
bool IsMarkedThreaded(const testing::TestInfo& info);

// The marks that cover no registered test (a renamed or removed test).
std::vector<ThreadedMark> MarksWithoutTests();

// Every registered test as gtest names it ("Suite.Name", "P/Suite.Name/0",
// "Suite/0.Name"), marked ones or the others.
std::vector<std::string> RegisteredTests(bool marked);

}  // namespace orvex::test

#define ORVEX_THREADED_CONCAT_INNER(a, b) a##b
#define ORVEX_THREADED_CONCAT(a, b) ORVEX_THREADED_CONCAT_INNER(a, b)

#define ORVEX_THREADED_SUITE(suite_name)                                                         \
    [[maybe_unused]] static const int ORVEX_THREADED_CONCAT(orvex_threaded_mark_, __COUNTER__) = \
        ::orvex::test::MarkThreaded(#suite_name, nullptr, __FILE__, __LINE__)

#define ORVEX_THREADED_TEST(suite_name, test_name)                                               \
    [[maybe_unused]] static const int ORVEX_THREADED_CONCAT(orvex_threaded_mark_, __COUNTER__) = \
        ::orvex::test::MarkThreaded(#suite_name, #test_name, __FILE__, __LINE__)
