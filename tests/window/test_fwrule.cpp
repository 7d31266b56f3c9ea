// The firewall rule set-up, run against a fake `netsh` (a script on PATH that records its
// arguments and keeps the rules in a file) and a fake elevation tool.
#include "window/fwrule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Records every call as one line "<arg1><arg2>..." in calls; keeps rule names in rules.
// Deleting a rule that is not there fails like the real command; FAKE_NETSH_FAIL_ADD makes
// additions fail.
constexpr const char* kFakeNetsh = R"(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do printf '<%s>' "$a"; done >> "$d/calls"
echo >> "$d/calls"
case "$3" in
  delete)
    if grep -qxF "$5" "$d/rules" 2>/dev/null; then
      grep -vxF "$5" "$d/rules" > "$d/rules.new"; mv "$d/rules.new" "$d/rules"
      echo "Deleted 1 rule(s)."; exit 0
    fi
    echo "No rules match the specified criteria."; exit 1;;
  add)
    if [ -n "$FAKE_NETSH_FAIL_ADD" ]; then echo "The requested operation requires elevation."; exit 1; fi
    echo "$7" >> "$d/rules"; echo "Ok."; exit 0;;
esac
exit 2
)";

// Records its arguments; the elevated run "ends" with FAKE_ELEVATED_STATUS (default 0).
constexpr const char* kFakeElevator = R"(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$d/elevated"
exit "${FAKE_ELEVATED_STATUS:-0}"
)";

// Splits on newlines with getline, so a final newline adds no empty line: "a\nb\n" and "a\nb" both
// give two lines, and empty text gives none. The exact line counts in the tests rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test gets a fresh folder of fakes in bin_. The scripts locate that folder through their own
// path, so what they record (calls, rules, elevated) lands in bin_ and is gone for the next test.
// PATH and the FAKE_ variables belong to the whole process, hence the clean-up on both sides of a
// test.
class FirewallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv gives null when PATH is unset, and a std::string must not be built from null.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::unsetenv("FAKE_NETSH_FAIL_ADD");
        ::unsetenv("FAKE_ELEVATED_STATUS");
    }
    // Runs after a failed assertion too, so a test that narrowed PATH or set a failure switch
    // cannot affect the next one.
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("FAKE_NETSH_FAIL_ADD");
        ::unsetenv("FAKE_ELEVATED_STATUS");
    }
    // PATH is rebuilt from old_path_ each time, so installing two fakes does not stack the folder
    // twice. The real folders stay behind it because the scripts themselves need dirname, grep and
    // mv.
    void install(const std::string& name, const std::string& script) {
        fs::path file = bin_.write(name, script);
        fs::permissions(file, fs::perms::owner_all);
        ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
    }
    // Only the folder of fakes: the real system commands are out of reach.
    void only_fakes() { ::setenv("PATH", bin_.path().string().c_str(), 1); }

    // One run with administrator rights. The default input is a single Enter, enough to end the
    // final prompt; the printed text is returned and the outcome is left in last_outcome_.
    std::string run_admin(const fs::path& program_path, const std::string& typed = "\n") {
        std::ostringstream out;
        std::istringstream in(typed);
        last_outcome_ = mv::update_firewall(true, program_path, out, in);
        return out.str();
    }
    // The file appears with the first call of the fake netsh, so an empty string means that it
    // never ran.
    std::string calls() const { return fs::exists(bin_ / "calls") ? mvtest::read_file(bin_ / "calls") : ""; }
    // Empty both before the first addition, when there is no file, and after the last rule is
    // deleted, when the file is left empty.
    std::vector<std::string> rules() const {
        return fs::exists(bin_ / "rules") ? lines_of(mvtest::read_file(bin_ / "rules")) : std::vector<std::string>{};
    }

    mvtest::TempDir bin_;
    std::string old_path_;
    // Set by run_admin only; tests that call update_firewall directly check its return value
    // instead.
    bool last_outcome_ = false;
};

// As the fake records it: the brackets mark where each argument begins and ends, and the quotes
// are characters of the argument itself.
const std::string kDelete = "<advfirewall><firewall><delete><rule><name=\"mirvane\">";
// The order of the arguments matters as well as their text: the fake takes the rule name from the
// seventh one here, and from the fifth one in a deletion.
std::string add_call(const std::string& program_path) {
    return "<advfirewall><firewall><add><rule><dir=in><action=allow><name=\"mirvane\">"
           "<program=\"" +
           program_path + "\">";
}

// With no rules file the fake's deletion exits with 1. That is reported as nothing to delete and
// does not stop the addition or spoil the outcome.
TEST_F(FirewallTest, FirstRunFindsNothingToDeleteThenAddsTheRuleAndWaitsForALine) {
    install("netsh", kFakeNetsh);
    std::ostringstream out;
    // Two lines, so that reading too much would show in what is left.
    std::istringstream in("typed by the operator\nnext line\n");
    EXPECT_TRUE(mv::update_firewall(true, "/opt/orvanta/mirvane.exe", out, in));

    EXPECT_EQ(out.str(), "Rien à supprimer\nAppuyez sur Entrée pour continuer...");
    EXPECT_EQ(calls(), kDelete + "\n" + add_call("/opt/orvanta/mirvane.exe") + "\n");
    EXPECT_EQ(rules(), std::vector<std::string>{"name=\"mirvane\""});
    // Exactly one line was consumed.
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "next line");
}

// The fake appends a line for every addition, so a second run without its deletion would leave the
// name twice.
TEST_F(FirewallTest, SecondRunReplacesTheRuleSoExactlyOneRemains) {
    install("netsh", kFakeNetsh);
    run_admin("/opt/orvanta/mirvane.exe");
    std::string second = run_admin("/opt/orvanta/mirvane.exe");

    EXPECT_EQ(second, "Appuyez sur Entrée pour continuer...");
    EXPECT_TRUE(last_outcome_);
    EXPECT_EQ(rules(), std::vector<std::string>{"name=\"mirvane\""});
    // Two runs, each with one deletion and one addition.
    EXPECT_EQ(lines_of(calls()).size(), 4u);
}

// Had the path been split at its blanks, the record would show several bracketed pieces instead of
// one.
TEST_F(FirewallTest, ProgramPathWithBlanksStaysOneQuotedArgument) {
    install("netsh", kFakeNetsh);
    run_admin("/home/arbiter/My Events/orvanta 2/mirvane.exe");
    auto recorded = lines_of(calls());
    ASSERT_EQ(recorded.size(), 2u);
    // Entry 0 is the deletion, which comes first and does not carry the path.
    EXPECT_EQ(recorded[1], add_call("/home/arbiter/My Events/orvanta 2/mirvane.exe"));
}

TEST_F(FirewallTest, FailingAdditionIsPrintedAndThePromptStillFollows) {
    install("netsh", kFakeNetsh);
    run_admin("/opt/orvanta/mirvane.exe");  // a rule exists now
    ::setenv("FAKE_NETSH_FAIL_ADD", "1", 1);
    std::string text = run_admin("/opt/orvanta/mirvane.exe");
    EXPECT_FALSE(last_outcome_);

    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a "begins with" check.
    EXPECT_EQ(lines[0].rfind("erreur: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("exit status 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("requires elevation"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Appuyez sur Entrée pour continuer...");
    // The deletion went through: no rule is left.
    EXPECT_TRUE(rules().empty());
}

// The fakes' folder is empty here, so both commands fail. The failed deletion reads like an absent
// rule; only the failed addition gives an error line, with 127, the shell's status for a command
// not found.
TEST_F(FirewallTest, MissingNetshSaysSoPlainlyAndStillPrompts) {
    only_fakes();
    std::string text = run_admin("/opt/orvanta/mirvane.exe");
    EXPECT_FALSE(last_outcome_);
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], "Rien à supprimer");
    EXPECT_EQ(lines[1].rfind("erreur: Command 'netsh advfirewall firewall add rule", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("exit status 127. netsh: command not found"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "Appuyez sur Entrée pour continuer...");
}

// The exact output also shows that this path prints no prompt, so the input stream can be empty.
TEST_F(FirewallTest, WithoutAdminRightsNoNetshRunsAndOwnExecutableIsRelaunched) {
    install("netsh", kFakeNetsh);
    install("pkexec", kFakeElevator);
    std::ostringstream out;
    std::istringstream in;
    EXPECT_TRUE(mv::update_firewall(false, "/opt/orvanta/mirvane.exe", out, in));

    EXPECT_EQ(out.str(), "Passage en mode admin\n");
    EXPECT_EQ(calls(), "");
    ASSERT_TRUE(fs::exists(bin_ / "elevated"));
    auto elevated = lines_of(mvtest::read_file(bin_ / "elevated"));
    ASSERT_FALSE(elevated.empty());
    // What gets elevated is the running process's own executable, here the test program, and not
    // the program path given for the rule.
    EXPECT_EQ(elevated[0], fs::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(fs::path(elevated[0]).is_absolute());

    // The outcome is the elevated run's.
    ::setenv("FAKE_ELEVATED_STATUS", "1", 1);
    EXPECT_FALSE(mv::update_firewall(false, "/opt/orvanta/mirvane.exe", out, in));
}

TEST_F(FirewallTest, MissingElevationToolIsReported) {
    only_fakes();
    std::ostringstream out;
    EXPECT_FALSE(mv::relaunch_as_admin(out, "no-such-elevation-tool"));
    EXPECT_EQ(out.str().rfind("erreur: no-such-elevation-tool: ", 0), 0u) << out.str();
}

// The command false exits with 1 and prints nothing, so the status alone must raise the exception.
TEST(CommandRunner, FailureIsRaised) {
    EXPECT_THROW(mv::check_output({"false"}), mv::CommandFailed);
    EXPECT_EQ(mv::check_output({"printf", "ok"}), "ok");
}

TEST(FirewallProgram, IsTheExecutableBesideTheLibrariesFolder) {
    const fs::path& path = mv::program();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.filename(), "mirvane.exe");
    EXPECT_TRUE(fs::exists(path.parent_path() / "lib" / "libfwrule.so")) << path;
}

// ---- the program fwsetup ----

struct ProgramCase {
    // Also the last part of the test's name, where GoogleTest accepts no blanks or punctuation.
    const char* name;
    bool netsh;     // the fake netsh is on PATH
    bool fail_add;  // and refuses the addition
    int status;
    std::string error;  // what the "erreur: " line ends with; empty: no such line
};

// GoogleTest finds this by argument lookup and shows the case's name instead of the bytes of the
// struct.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class FirewallProgram : public FirewallTest, public ::testing::WithParamInterface<ProgramCase> {};

// As root, the program sets the rule itself; its console lines and exit status tell how it went.
TEST_P(FirewallProgram, PrintsTheLinesAndExitsWithTheOutcome) {
    if (!mv::is_admin()) GTEST_SKIP() << "fwsetup sets the rule only with administrator rights (root)";
    const ProgramCase& c = GetParam();
    if (c.netsh)
        install("netsh", kFakeNetsh);
    else
        only_fakes();
    // The variable reaches the fake by inheritance, through fwsetup and then the netsh it starts.
    if (c.fail_add) ::setenv("FAKE_NETSH_FAIL_ADD", "1", 1);

    // Standard input is closed: the prompt's wait ends at once.
    const mv::CommandResult run = mv::run_command({FWSETUP_EXE});
    EXPECT_EQ(run.status, c.status) << run.output;
    auto lines = lines_of(run.output);
    // Program, nothing to delete and prompt make three lines; a failed addition puts its error
    // before the prompt, at index 2, which makes four.
    ASSERT_EQ(lines.size(), c.error.empty() ? 3u : 4u) << run.output;
    const fs::path installation = fs::weakly_canonical(fs::path(FWSETUP_EXE)).parent_path();
    EXPECT_EQ(lines[0], "program: " + (installation / "mirvane.exe").string());
    // True of all the cases: the fake starts without rules, and a missing netsh fails the deletion
    // too.
    EXPECT_EQ(lines[1], "Rien à supprimer");
    if (!c.error.empty()) {
        EXPECT_EQ(lines[2].rfind("erreur: Command 'netsh advfirewall firewall add rule", 0), 0u) << lines[2];
        EXPECT_TRUE(lines[2].ends_with(c.error)) << lines[2];
    }
    EXPECT_EQ(lines.back(), "Appuyez sur Entrée pour continuer...");
    // Without the fake nothing could write the rules file, so there is nothing to count.
    if (c.netsh) {
        EXPECT_EQ(rules().size(), c.fail_add ? 0u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Fwsetup, FirewallProgram,
                         ::testing::Values(ProgramCase{"RuleSet", true, false, 0, ""},
                                           ProgramCase{"AdditionRefused", true, true, 1,
                                                       "exit status 1. The requested operation requires elevation."},
                                           ProgramCase{"NetshMissing", false, false, 1,
                                                       "exit status 127. netsh: command not found"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
