/*
 * Tests the monitor against an in-memory audio service, reading back what it wrote. The fixture
 * records every write and checks that each line came as text and then a line feed. The tests cover
 * the first report, a failed listener registration and the rules for building the list. A last
 * test walks a sequence of pictures and checks which ones produce a line.
 */
#include "meeting-helper/process_monitor.h"

#include <gtest/gtest.h>

#include "meeting-helper/audio/in_memory_audio_service.h"

namespace mirelo {
namespace {

using Process = InMemoryAudioService::Process;

// Without a bundle the field keeps Process's default, which the cases below expect to be written
// as an empty id.
Process capturing(std::optional<std::int32_t> pid, const char* bundle = nullptr) {
  Process process;
  process.runningInput = true;
  process.pid = pid;
  if (bundle != nullptr) process.bundleID = bundle;
  return process;
}

class ProcessMonitorTest : public ::testing::Test {
 protected:
  // The lines written so far; every line must have come as two writes, text then "\n".
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    EXPECT_EQ(writes_.size() % 2, 0u);
    // Stopping at i + 1 < size skips a trailing unpaired write; the check above has already failed
    // in that case.
    for (size_t i = 0; i + 1 < writes_.size(); i += 2) {
      EXPECT_EQ(writes_[i + 1], "\n");
      EXPECT_EQ(writes_[i].find('\n'), std::string::npos);
      result.push_back(writes_[i]);
    }
    return result;
  }

  InMemoryAudioService service_;
  std::vector<std::string> writes_;
  // Declared after service_ and writes_, so both exist when the monitor is built from them.
  ProcessMonitor monitor_{service_, [this](std::string_view bytes) { writes_.emplace_back(bytes); }};
};

TEST_F(ProcessMonitorTest, FirstReportAlwaysWritesAndUnchangedReportsWriteNothing) {
  monitor_.start();
  EXPECT_EQ(service_.listListeners(), 1u);
  ASSERT_EQ(writes_, (std::vector<std::string>{R"({"apps":[]})", "\n"}));

  // Neither repeated reports nor a change notice over an unchanged list adds a line.
  for (int i = 0; i < 5; ++i) monitor_.report();
  service_.processListChanged();
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ProcessMonitorTest, FirstReportIsWrittenWhenTheListListenerCannotBeRegistered) {
  // Registration fails, yet start still writes the first report; pid 412 without a bundle comes
  // out with the id "".
  service_.failListRegistration();
  service_.setProcesses({{3, capturing(412)}});
  monitor_.start();
  EXPECT_EQ(lines(), (std::vector<std::string>{R"({"apps":[{"id":"","pid":412}]})"}));
}

TEST(ProcessMonitorReport, BuildsTheListFromTheService) {
  struct Case {
    const char* name;
    std::vector<std::pair<AudioObjectId, Process>> processes;
    const char* line;
  };
  const Case cases[] = {
      {"nothing listed", {}, R"({"apps":[]})"},
      {"not capturing", {{1, Process{false, 100, "a.b"}}}, R"({"apps":[]})"},
      {"capturing with a bundle id", {{1, capturing(100, "com.example.call")}},
       R"({"apps":[{"id":"com.example.call","pid":100}]})"},
      {"bundle id absent", {{1, capturing(100)}}, R"({"apps":[{"id":"","pid":100}]})"},
      {"pid unreadable is left out", {{1, capturing(std::nullopt, "x")}, {2, capturing(5)}},
       R"({"apps":[{"id":"","pid":5}]})"},
      {"sorted by pid", {{1, capturing(977)}, {2, capturing(412)}},
       R"({"apps":[{"id":"","pid":412},{"id":"","pid":977}]})"},
      {"equal pids keep the service's order", {{9, capturing(7, "b")}, {3, capturing(7, "a")}, {4, capturing(6, "c")}},
       R"({"apps":[{"id":"c","pid":6},{"id":"b","pid":7},{"id":"a","pid":7}]})"},
      {"pids are signed", {{1, capturing(3)}, {2, capturing(-2)}},
       R"({"apps":[{"id":"","pid":-2},{"id":"","pid":3}]})"},
      {"escapes", {{1, capturing(1, "a\"b\\c/d\x01")}}, R"({"apps":[{"id":"a\"b\\c/d\u0001","pid":1}]})"},
      {"non-ASCII stays UTF-8", {{1, capturing(1, "caf\xc3\xa9")}}, "{\"apps\":[{\"id\":\"caf\xc3\xa9\",\"pid\":1}]}"},
      {"invalid UTF-8 does not hide the others", {{1, capturing(1, "bad\xff")}, {2, capturing(2, "ok")}},
       "{\"apps\":[{\"id\":\"bad\xef\xbf\xbd\",\"pid\":1},{\"id\":\"ok\",\"pid\":2}]}"},
  };
  // Each case gets a fresh service and monitor, so start's first report always writes. written
  // joins both writes, which is why each expected line ends in "\n".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryAudioService service;
    service.setProcesses(c.processes);
    std::string written;
    ProcessMonitor monitor(service, [&](std::string_view bytes) { written += bytes; });
    monitor.start();
    EXPECT_EQ(written, std::string(c.line) + "\n");
  }
}

// Every new picture of the service reaches report(), whether the service announced a
// change or the poll asked for it; only a change of the list's text writes a line.
TEST_F(ProcessMonitorTest, WritesALineOnlyWhenTheListsTextChanges) {
  // Only objects 1 and 2 capture, so the first line lists pid 412 and then pid 977.
  service_.setProcesses({{1, capturing(977)}, {2, capturing(412)}, {3, Process{false, 300, "com.example.call"}}});
  monitor_.start();

  // The service lists the same processes in another order.
  service_.setProcesses({{2, capturing(412)}, {3, Process{false, 300, "com.example.call"}}, {1, capturing(977)}});
  // The same processes in another order give the same text, so no line is added.
  service_.processListChanged();
  EXPECT_EQ(lines().size(), 1u);

  // A process stops and starts again between two pictures.
  service_.process(1).runningInput = false;
  service_.process(1).runningInput = true;
  // Stopping and restarting between pictures leaves nothing for the poll to see.
  service_.refresh();
  EXPECT_EQ(lines().size(), 1u);

  // A bundle id appears; the poll's picture shows it.
  service_.process(2).bundleID = "com.example.call";
  // The new bundle id changes the text and writes the second line.
  service_.refresh();
  // A process starts capturing, and another one stops; the service announces each.
  service_.process(3).runningInput = true;
  // Pid 300 now captures and sorts first, which gives the third line.
  service_.processListChanged();
  service_.process(1).runningInput = false;
  service_.processListChanged();
  // Processes quit, and one of them comes back under the same object id.
  service_.setProcesses({{1, Process{false, 977, std::nullopt}}});
  // The only object left does not capture, so an empty list is written.
  service_.processListChanged();
  service_.setProcesses({{3, capturing(300, "com.example.call")}});
  // Object id 3 returns with pid 300, giving the sixth line.
  service_.processListChanged();

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"apps":[{"id":"","pid":412},{"id":"","pid":977}]})",
                         R"({"apps":[{"id":"com.example.call","pid":412},{"id":"","pid":977}]})",
                         R"({"apps":[{"id":"com.example.call","pid":300},{"id":"com.example.call","pid":412},{"id":"","pid":977}]})",
                         R"({"apps":[{"id":"com.example.call","pid":300},{"id":"com.example.call","pid":412}]})",
                         R"({"apps":[]})",
                         R"({"apps":[{"id":"com.example.call","pid":300}]})",
                     }));
}

}  // namespace
}  // namespace mirelo
