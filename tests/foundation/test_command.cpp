// Running a program without a shell: its status, what it prints, what cannot start.
#include "foundation/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RunCommand, StatusAndOutput) {
    struct Case {
        std::vector<std::string> argv;
        bool with_errors;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"sh", "-c", "echo one; echo two >&2; exit 3"}, true, 3, "one\ntwo\n"},
        {{"sh", "-c", "echo one; echo two >&2; exit 3"}, false, 3, "one\n"},
        // Arguments reach the program as given: no shell splits or expands them.
        {{"printf", "%s|", "a b", "$HOME", "*"}, true, 0, "a b|$HOME|*|"},
        {{"sh", "-c", "read line; echo \"[$line]\""}, true, 0, "[]\n"},  // input is empty
        {{"sh", "-c", "kill -TERM $$"}, true, 128 + 15, ""},
        {{"no-such-program-here"}, true, 127, "no-such-program-here: command not found"},
    };
    for (const auto& c : cases) {
        const mv::CommandResult run = mv::run_command(c.argv, c.with_errors);
        EXPECT_EQ(run.status, c.status) << c.argv.back();
        EXPECT_EQ(run.output, c.output) << c.argv.back();
    }
    EXPECT_THROW(mv::run_command({}), std::invalid_argument);
}

TEST(RunCommand, LongOutputIsReadWhileTheProgramRuns) {
    // More than a pipe holds: a runner that waits before reading would never end.
    const mv::CommandResult run = mv::run_command({"sh", "-c", "head -c 1000000 /dev/zero"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, std::string(1000000, '\0'));
}

}  // namespace
