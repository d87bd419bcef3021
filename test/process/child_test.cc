#include "process/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "process/proc.h"

namespace {

using namespace std::chrono_literals;

constexpr char kShell[] = "/bin/sh";

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/child_test_" + std::to_string(::getpid()) +
         "_" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Exit codes as the callers see them: the status, or 128 + the signal.
TEST(ChildTest, ExitCodes) {
  const struct {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    process::Child child(kShell, {"-c", c.script});
    ASSERT_TRUE(child.status().ok()) << child.status();
    EXPECT_EQ(child.Wait(10s), c.code) << c.script;
    EXPECT_FALSE(child.Running());
  }
}

// Standard output and error are kept apart and whole, by line and as text;
// the environment given wins over the inherited one.
TEST(ChildTest, CapturesOutputAndTakesEnvironment) {
  ::setenv("CHILD_TEST_NAME", "inherited", 1);
  process::Options options;
  options.env = {"CHILD_TEST_NAME=given", "CHILD_TEST_OTHER=x"};
  process::Child child(
      kShell,
      {"-c",
       "echo one $CHILD_TEST_NAME; echo two $CHILD_TEST_OTHER; echo oops >&2;"
       " printf 'no newline'"},
      options);
  EXPECT_TRUE(child.WaitFor({"two", "x"}, 1, 10s)) << child.Out();
  EXPECT_TRUE(child.WaitForOutput("given\ntwo", 10s)) << child.Out();
  EXPECT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(child.Out(), "one given\ntwo x\nno newline");
  EXPECT_EQ(child.Lines(), (std::vector<std::string>{"one given", "two x"}));
  EXPECT_EQ(child.Count({"given"}), 1u);
  EXPECT_EQ(child.Err(), "oops\n");
  EXPECT_EQ(child.Tail(), child.Out());
  // Output that has ended ends a wait at once.
  EXPECT_FALSE(child.WaitFor({"three"}, 1, 10s));
  EXPECT_FALSE(child.WaitForOutput("three", 10s));
  ::unsetenv("CHILD_TEST_NAME");
}

// The tail of a long output is its last 200 lines.
TEST(ChildTest, TailIsTheLast200Lines) {
  process::Child child(kShell, {"-c",
                                "i=0; while [ $i -lt 500 ]; do "
                                "echo line $i; i=$((i+1)); done"});
  EXPECT_EQ(child.Wait(10s), 0);
  const std::string tail = child.Tail();
  EXPECT_EQ(tail.rfind("line 300\n", 0), 0u) << tail.substr(0, 40);
  EXPECT_EQ(child.Lines().size(), 500u);
}

// With a file, both streams go to it: appended to, or emptied first.
TEST(ChildTest, OutputToFile) {
  const std::string path = TempPath("log");
  std::ofstream(path) << "before\n";
  process::Options append;
  append.output_file = path;
  process::Child first(kShell, {"-c", "echo out; echo err >&2"}, append);
  EXPECT_EQ(first.Wait(10s), 0);
  EXPECT_EQ(ReadFile(path), "before\nout\nerr\n");
  EXPECT_EQ(first.Out(), "");

  process::Options replace = append;
  replace.truncate_output = true;
  process::Child second(kShell, {"-c", "echo again"}, replace);
  EXPECT_EQ(second.Wait(10s), 0);
  EXPECT_EQ(ReadFile(path), "again\n");
  std::remove(path.c_str());
}

// A program that cannot start says so, ends at once as a shell would have
// it (127), and has nothing to kill.
TEST(ChildTest, ProgramThatCannotStart) {
  process::Child child("/nonexistent/program", {});
  EXPECT_FALSE(child.status().ok());
  EXPECT_NE(child.Err().find("/nonexistent/program"), std::string::npos)
      << child.Err();
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.Wait(1s), 127);
  EXPECT_EQ(child.Stop(), 127);
}

// A child that waits on a signal handler: seen catching it, stopped by it
// within the grace; one that ignores SIGTERM is killed after the grace.
TEST(ChildTest, SignalsAndStop) {
  process::Child polite(kShell, {"-c",
                                 "trap 'exit 7' TERM; echo ready; "
                                 "while :; do sleep 0.05; done"});
  ASSERT_TRUE(polite.WaitUntilCatching(SIGTERM, 10s));
  ASSERT_TRUE(polite.WaitForOutput("ready\n", 10s));
  EXPECT_TRUE(polite.Running());
  EXPECT_GE(process::Threads(polite.pid()), 1);
  EXPECT_GE(process::MemoryKiB(polite.pid(), "VmRSS:"), 0);
  EXPECT_TRUE(process::CpuSeconds(polite.pid()).has_value());
  EXPECT_EQ(polite.Stop(10s), 7);

  process::Child stubborn(kShell, {"-c",
                                   "trap '' TERM; echo ready; "
                                   "while :; do sleep 0.05; done"});
  ASSERT_TRUE(stubborn.WaitForOutput("ready\n", 10s));
  EXPECT_FALSE(stubborn.WaitUntilCatching(SIGTERM, 100ms));
  EXPECT_EQ(stubborn.Stop(200ms), 128 + SIGKILL);
  EXPECT_EQ(process::MemoryKiB(stubborn.pid(), "VmRSS:"), -1);
  EXPECT_FALSE(process::CpuSeconds(stubborn.pid()).has_value());
}

// A wait that runs out says so and leaves the child to the destructor.
// (The destructor waits for the end of the output, which a grandchild
// would hold open: the shell becomes the sleep.)
TEST(ChildTest, WaitTimesOut) {
  process::Child child(kShell, {"-c", "exec sleep 30"});
  EXPECT_EQ(child.Wait(50ms), -1);
  EXPECT_TRUE(child.Running());
}

}  // namespace
