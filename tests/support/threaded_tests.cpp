/*
 * Keeps the marks recorded at program start and matches gtest's registered tests against them by
 * the names they were written with. WrittenName strips what gtest adds to typed and parameterised
 * instances, so one bare mark covers every instance; all three queries match through it and
 * Covers. Marks must be recorded before any query, which reads the list as it stands.
 */
#include "support/threaded_tests.h"

namespace orvex::test {

namespace {

// A function-local static is built on first use, so a static initialiser in any file can push into
// it regardless of initialisation order.
std::vector<ThreadedMark>& Marks() {
    // Filled by static initialisers of the test files, in any order.
    static std::vector<ThreadedMark> marks;
    return marks;
}

}  // namespace

void WrittenName(const testing::TestInfo& info, std::string* suite, std::string* test) {
    *suite = info.test_suite_name();
    *test = info.name();
    if (info.type_param() != nullptr) {
        // Typed "P/Suite/0" loses "/0" here and "P/" below, giving "Suite"; typed "Suite/0" keeps
        // no slash after this step.
        const auto slash = suite->rfind('/');
        if (slash != std::string::npos) suite->erase(slash);
    }
    if (info.type_param() != nullptr || info.value_param() != nullptr) {
        const auto slash = suite->rfind('/');
        if (slash != std::string::npos) suite->erase(0, slash + 1);
    }
    if (info.value_param() != nullptr) {
        // Value-parameterised "Name/x" becomes "Name".
        const auto slash = test->find('/');
        if (slash != std::string::npos) test->erase(slash);
    }
}

namespace {

bool Covers(const ThreadedMark& mark, const std::string& suite, const std::string& test) {
    // A null test makes the mark cover every test of the suite.
    return suite == mark.suite && (mark.test == nullptr || test == mark.test);
}

template <typename Visit>
void ForEachTest(Visit visit) {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) visit(*suite.GetTestInfo(j));
    }
}

}  // namespace

int MarkThreaded(const char* suite, const char* test, const char* file, int line) {
    Marks().push_back({suite, test, file, line});
    // The 0 only gives the macros' static int something to hold.
    return 0;
}

bool IsMarkedThreaded(const testing::TestInfo& info) {
    std::string suite;
    std::string test;
    WrittenName(info, &suite, &test);
    for (const ThreadedMark& mark : Marks()) {
        if (Covers(mark, suite, test)) return true;
    }
    return false;
}

std::vector<ThreadedMark> MarksWithoutTests() {
    // Flags parallel Marks() by index.
    std::vector<bool> used(Marks().size(), false);
    ForEachTest([&](const testing::TestInfo& info) {
        std::string suite;
        std::string test;
        WrittenName(info, &suite, &test);
        for (size_t m = 0; m < Marks().size(); ++m) {
            if (Covers(Marks()[m], suite, test)) used[m] = true;
        }
    });
    std::vector<ThreadedMark> unused;
    for (size_t m = 0; m < Marks().size(); ++m) {
        if (!used[m]) unused.push_back(Marks()[m]);
    }
    return unused;
}

std::vector<std::string> RegisteredTests(bool marked) {
    std::vector<std::string> names;
    ForEachTest([&](const testing::TestInfo& info) {
        if (IsMarkedThreaded(info) == marked) {
            // Built from gtest's full names, not the written ones used for matching.
            names.push_back(std::string(info.test_suite_name()) + "." + info.name());
        }
    });
    return names;
}

}  // namespace orvex::test
