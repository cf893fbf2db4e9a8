// What the session takes from the relaunch tool's output: the pid of the program it started,
// and nothing from output that does not name one plainly.

#include "update-helper/control/relaunch.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace mirelo {
namespace {

TEST(RelaunchOutput, OnlyAPlainPidLineNamesTheStartedProgram) {
  const struct {
    const char* output;
    std::optional<pid_t> pid;
  } cases[] = {
      {"pid 4242\n", 4242},
      {"pid 4242", 4242},
      {"starting\npid 77\n", 77},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"pid \n", std::nullopt},
      {"pid 42x\n", std::nullopt},
      {"pid -5\n", std::nullopt},
      {"pid +5\n", std::nullopt},
      {"pid 0\n", std::nullopt},
      // init, or a reaper that adopted it: never a program that this relaunch started.
      {"pid 1\n", std::nullopt},
      {"pid 99999999999\n", std::nullopt},
      {" pid 42\n", std::nullopt},
      {"pid  42\n", std::nullopt},
      {"PID 42\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(relaunchedPid(c.output), c.pid);
  }
}

}  // namespace
}  // namespace mirelo
