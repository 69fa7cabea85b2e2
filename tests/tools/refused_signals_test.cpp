// The signals a confined command's standard error reports refused, in the
// wordings of bash's kill, procps's and util-linux's kill and pkill, and the
// note that names them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "confinement/refused_signals.h"

namespace orvex {
namespace {

TEST(RefusedSignalsTest, ReadsTheTargetsOfRefusedKills) {
    struct Case {
        const char* standard_error;
        std::vector<int> targets;
    };
    const Case cases[] = {
        {"bash: line 1: kill: (1234) - Operation not permitted\n", {1234}},
        {"bash: line 1: kill: (-1234) - Operation not permitted\n", {-1234}},
        {"kill: (77): Operation not permitted\r\n", {77}},
        {"kill: sending signal to 88 failed: Operation not permitted\n", {88}},
        {"pkill: killing pid 99 failed: Operation not permitted\npkill: killing pid 100 failed: Operation not "
         "permitted",
         {99, 100}},
        // Once each, in order.
        {"kill: (5) - Operation not permitted\nkill: (6) - Operation not permitted\nkill: (5) - Operation not "
         "permitted\n",
         {5, 6}},
        // Other failures, and the same words elsewhere, name nothing.
        {"bash: line 1: kill: (1234) - No such process\n", {}},
        {"kill: (1234) - Operation not permitted, said the log\n", {}},
        {"touch: cannot touch '/x': Operation not permitted\n", {}},
        {"kill: (12a) - Operation not permitted\nkill: () - Operation not permitted\n", {}},
        {"kill: (0) - Operation not permitted\nkill: (99999999999) - Operation not permitted\n", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReportedRefusedSignals(c.standard_error), c.targets) << c.standard_error;
    }
    // A line too long to be kill's is skipped.
    const std::string padded = std::string(2000, ' ') + "kill: (1) - Operation not permitted\n";
    EXPECT_TRUE(ReportedRefusedSignals(padded).empty());
}

TEST(RefusedSignalsTest, NoteNamesAFewTargetsAndTheWayOut) {
    EXPECT_EQ(RefusedSignalsNote({}), "");
    const std::string tail =
        ". The confinement refuses signals to processes that earlier calls started; a call with the shell tool's "
        "`unconfined` parameter can send them, which asks the user for approval.";
    EXPECT_EQ(RefusedSignalsNote({1234, -56}), std::string(kRefusedSignalsNoteHead) + "1234, group 56" + tail);
    EXPECT_EQ(RefusedSignalsNote({1, 2, 3, 4, 5, 6, 7}),
              std::string(kRefusedSignalsNoteHead) + "1, 2, 3, 4, 5 and 2 more" + tail);
}

}  // namespace
}  // namespace orvex
