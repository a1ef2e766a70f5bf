/*
 * Feeds argument lists, without a program name in front, to parseCommandLine and checks what comes
 * back: a run with its options filled in, a refusal with its text, or a request for help or the
 * version. Options are read from the front up to "--" or the first directory name; what follows is
 * a name even if it begins with a dash. One name needs no --dirs, while two without it are
 * refused. The last test holds defaultJobs() against the CPU mask of the process, and needs CPU 0
 * to be allowed.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include "options.h"
#include "test_util.h"

namespace {

using Outcome = ParsedCommandLine::Outcome;

TEST(TreeOptionsTest, ValuesInEveryForm) {
  // A value may be an argument of its own, follow "=", or, for -j, be attached as in -j3 below.
  // Without the "--", "-x" would be read as an option.
  const ParsedCommandLine p =
      parseCommandLine({"-j", "007", "--timeout=1.25", "--failed", "f", "--succeeded=s", "--log",
                        "l", "--metrics=m", "--", "-x"});
  ASSERT_EQ(p.outcome, Outcome::kRun) << p.refusal;
  EXPECT_EQ(p.options.jobs, 7u);
  // 1 s and 250,000,000 ns; the text is kept beside it as it was typed.
  EXPECT_EQ(p.options.timeoutNs, 1'250'000'000);
  EXPECT_EQ(p.options.timeoutText, "1.25");
  EXPECT_EQ(p.options.failedList, "f");
  EXPECT_EQ(p.options.succeededList, "s");
  EXPECT_EQ(p.options.logFile, "l");
  EXPECT_EQ(p.options.metricsFile, "m");
  EXPECT_EQ(p.options.directories, std::vector<std::string>{"-x"});
  EXPECT_FALSE(p.options.listed);

  const ParsedCommandLine d = parseCommandLine({"-j3", "--dirs", "a", "-", "--b"});
  ASSERT_EQ(d.outcome, Outcome::kRun) << d.refusal;
  EXPECT_EQ(d.options.jobs, 3u);
  EXPECT_TRUE(d.options.listed);
  // The first name ends the options; a lone "-" is a name.
  EXPECT_EQ(d.options.directories, (std::vector<std::string>{"a", "-", "--b"}));
}

TEST(TreeOptionsTest, CountsAndSecondsAtTheirEdges) {
  // Too large a count is lowered, 1000000000 to 999999999, while as many seconds are refused (see
  // Refusals). Decimals past the ninth are dropped, so 0.0000000019 gives 1 ns, not 2. Leading
  // zeros do not make a count too large.
  const struct {
    std::vector<std::string> args;
    size_t jobs;
    // In either column 0 means that the option was not given, since 0 is refused as a value of
    // both.
    int64_t ns;
  } cases[] = {
      {{"-j", "1", "t"}, 1, 0},
      {{"-j", "999999999", "t"}, 999999999, 0},
      {{"-j", "00000000000000000001", "t"}, 1, 0},
      {{"-j", "1000000000", "t"}, 999999999, 0},
      {{"--timeout", "0.000000001", "t"}, 0, 1},
      {{"--timeout", "0.0000000019", "t"}, 0, 1},
      {{"--timeout", ".5", "t"}, 0, 500'000'000},
      {{"--timeout", "999999999", "t"}, 0, 999'999'999'000'000'000},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine p = parseCommandLine(c.args);
    ASSERT_EQ(p.outcome, Outcome::kRun) << c.args[1] << ": " << p.refusal;
    EXPECT_EQ(p.options.jobs, c.jobs) << c.args[1];
    EXPECT_EQ(p.options.timeoutNs, c.ns) << c.args[1];
  }
}

TEST(TreeOptionsTest, Refusals) {
  const struct {
    // The argument after -j or --timeout is its value even when it begins with a dash: "-1" is
    // refused as a bad value, not as an unknown option.
    std::vector<std::string> args;
    std::string refusal;  // its start
  } cases[] = {
      {{}, "usage:"},
      {{"a", "b"}, "usage:"},
      {{"--dirs"}, "usage:"},
      {{"--dirs", "--"}, "usage:"},
      {{"-j"}, "usage:"},
      {{"--failed"}, "usage:"},
      {{"--nope", "t"}, "usage:"},
      {{"-j", "", "t"}, "JOBS must be a count of runs at once, not ''"},
      {{"-j", "0", "t"}, "JOBS must be a count of runs at once, not '0'"},
      {{"-jx", "t"}, "JOBS must be a count of runs at once, not 'x'"},
      {{"-j", "-1", "t"}, "JOBS must be a count of runs at once, not '-1'"},
      {{"-j", "1e3", "t"}, "JOBS must be a count of runs at once, not '1e3'"},
      {{"--timeout", "0", "t"}, "SECONDS must be a number of seconds above 0, not '0'"},
      {{"--timeout", "0.0", "t"}, "SECONDS must be a number of seconds above 0, not '0.0'"},
      {{"--timeout=1.", "t"}, "SECONDS must be a number of seconds above 0, not '1.'"},
      {{"--timeout", "-1", "t"}, "SECONDS must be a number of seconds above 0, not '-1'"},
      {{"--timeout", "1000000000", "t"}, "SECONDS must be a number of seconds above 0"},
      {{"--timeout", "1s", "t"}, "SECONDS must be a number of seconds above 0, not '1s'"},
      {{"--timeout", ".", "t"}, "SECONDS must be a number of seconds above 0, not '.'"},
      {{"--log=", "t"}, "an empty file name after --log"},
      {{"--failed=", "t"}, "an empty file name after --failed"},
      {{"--dirs", "a", ""}, "an empty name among the directories"},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine p = parseCommandLine(c.args);
    // Labelled by the expected text, not by args[1] as above: some rows have fewer than two
    // arguments.
    EXPECT_EQ(p.outcome, Outcome::kRefused) << c.refusal;
    EXPECT_TRUE(p.refusal.starts_with(c.refusal)) << p.refusal;
  }
}

TEST(TreeOptionsTest, HelpAndVersionWinOverTheRest) {
  EXPECT_EQ(parseCommandLine({"--help"}).outcome, Outcome::kHelp);
  // Two names without --dirs would be a usage error, but help is answered first.
  EXPECT_EQ(parseCommandLine({"-j", "2", "-h", "x", "y"}).outcome, Outcome::kHelp);
  EXPECT_EQ(parseCommandLine({"--version"}).outcome, Outcome::kVersion);
  // After the directories, it is a directory's name.
  EXPECT_EQ(parseCommandLine({"--dirs", "a", "--help"}).outcome, Outcome::kRun);
}

TEST(TreeOptionsTest, DefaultJobsAreTheCpusThisProcessMayUse) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(defaultJobs(), static_cast<size_t>(CPU_COUNT(&set)));
  // One CPU allowed, in a child so that this process keeps its own.
  EXPECT_EQ(runInChild({},
                       [] {
                         cpu_set_t one;
                         // The set starts uninitialised; stray bits would allow more CPUs than the
                         // one.
                         CPU_ZERO(&one);
                         CPU_SET(0, &one);
                         // 99 tells a mask that could not be set from a wrong count.
                         return ::sched_setaffinity(0, sizeof one, &one) == 0
                                    ? static_cast<int>(defaultJobs())
                                    : 99;
                       }),
            1);
}

}  // namespace
