#include "meeting-helper/report_stream.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <climits>
#include <stdexcept>
#include <thread>

#include "meeting-helper/audio/pulse_main_loop.h"
#include "platform/unique_fd.h"

namespace mirelo {
namespace {

TEST(Emit, WritesTheObjectThenALineFeedAsTwoWrites) {
  std::vector<std::string> writes;
  emit({{"unsupported", true}}, [&](std::string_view bytes) { writes.emplace_back(bytes); });
  EXPECT_EQ(writes, (std::vector<std::string>{R"({"unsupported":true})", "\n"}));
}

TEST(Emit, SortsKeysAndWritesNoSpaces) {
  std::string written;
  emit({{"zeta", 1}, {"apps", {{{"pid", 2}, {"id", "x y"}}}}}, [&](std::string_view bytes) { written += bytes; });
  EXPECT_EQ(written, "{\"apps\":[{\"id\":\"x y\",\"pid\":2}],\"zeta\":1}\n");
}

TEST(WriteAll, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
  });
  writeAll(fds[1], big);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, big);
}

// A pipe whose ends close with the test.
struct Pipe {
  Pipe(int flags = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | flags) != 0) throw std::runtime_error("pipe2");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  // Everything the pipe holds now.
  std::string drain() {
    std::string got;
    char chunk[65536];
    int pending = 0;
    while (::ioctl(read.get(), FIONREAD, &pending) == 0 && pending > 0) {
      ssize_t n = ::read(read.get(), chunk, std::min<size_t>(sizeof chunk, static_cast<size_t>(pending)));
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }
  UniqueFd read, write;
};

TEST(InputEndWatch, DiscardsAnyContentAndEndsOnlyAtEndOfFile) {
  PulseMainLoop loop;
  Pipe input;
  int ends = 0;
  InputEndWatch watch(loop.api(), input.read.get(), [&] { ++ends; });
  // Bytes a reader might stop at: a NUL, a line feed, a byte that is not UTF-8, and more
  // than the pipe holds, from a writer that waits for the loop to take it.
  using namespace std::string_literals;
  std::string junk = "quit\n\0{}\xff"s + std::string(3 * 65536, '\0') + "\n";
  std::atomic<bool> written{false};
  std::thread writer([&] {
    writeAll(input.write.get(), junk);
    written = true;
  });
  int pending = -1;
  EXPECT_TRUE(loop.runUntil(
      [&] { return written && ::ioctl(input.read.get(), FIONREAD, &pending) == 0 && pending == 0; },
      std::chrono::seconds(20)));
  writer.join();
  // Everything was consumed while the input stayed open, and it has not ended.
  loop.runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(ends, 0);

  input.write.reset();
  EXPECT_TRUE(loop.runUntil([&] { return ends > 0; }, std::chrono::seconds(20)));
  loop.runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(ends, 1);
}

TEST(InputEndWatch, AnInputWithoutDataInNonBlockingModeHasNotEnded) {
  PulseMainLoop loop;
  Pipe input(O_NONBLOCK);
  bool ended = false;
  InputEndWatch watch(loop.api(), input.read.get(), [&] { ended = true; });
  EXPECT_FALSE(loop.runUntil([&] { return ended; }, std::chrono::milliseconds(200)))
      << "an empty non-blocking input was taken for its end";
  ASSERT_EQ(::write(input.write.get(), "x", 1), 1);
  EXPECT_FALSE(loop.runUntil([&] { return ended; }, std::chrono::milliseconds(100)));
  input.write.reset();
  EXPECT_TRUE(loop.runUntil([&] { return ended; }, std::chrono::seconds(20)));
}

TEST(OutputLines, WritesEachLineAtOnceWhileThePipeTakesIt) {
  PulseMainLoop loop;
  Pipe output;
  OutputLines lines(loop.api(), output.write.get());
  emit({{"apps", nlohmann::json::array()}}, lines.writer());
  EXPECT_TRUE(lines.idle());
  EXPECT_EQ(output.drain(), "{\"apps\":[]}\n");
  // A line longer than one atomic pipe write, and one that comes in pieces.
  std::string longLine(3 * PIPE_BUF, 'x');
  lines.write(longLine + "\n");
  lines.write("a");
  lines.write("b");
  lines.write("\nc\n");
  EXPECT_TRUE(loop.runUntil([&] { return lines.idle(); }, std::chrono::seconds(20)));
  EXPECT_EQ(output.drain(), longLine + "\nab\nc\n");
}

// A reader that stops reading holds up neither the writer nor the loop; when it reads again,
// it gets the line that waited first and then the newest one, never a line twice in a row.
TEST(OutputLines, AStalledReaderGetsTheNewestLineWithoutHoldingUpTheLoop) {
  struct Case {
    const char* name;
    std::vector<std::string> written;
    std::string read;
  };
  const Case cases[] = {
      {"one line", {"A"}, "A\n"},
      {"newer lines replace the one waiting behind the first", {"A", "B", "C"}, "A\nC\n"},
      {"back to the first line", {"A", "B", "A"}, "A\n"},
      {"back and forth", {"A", "B", "A", "C"}, "A\nC\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PulseMainLoop loop;
    Pipe output;
    // Fill the pipe, as a reader that stopped reading leaves it.
    ASSERT_EQ(::fcntl(output.write.get(), F_SETFL, O_NONBLOCK), 0);
    std::string filler(4096, 'f');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(output.write.get(), filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
    ASSERT_EQ(::fcntl(output.write.get(), F_SETFL, 0), 0);

    OutputLines lines(loop.api(), output.write.get());
    // A writer that waited for the reader would never get past this; the alarm turns that
    // into a failure instead of a hang.
    ::alarm(20);
    for (const auto& line : c.written) lines.write(line + "\n");
    ::alarm(0);
    EXPECT_FALSE(lines.idle());
    bool loopRan = false;
    LoopTimer other(loop.api(), [&] { loopRan = true; });
    other.start(std::chrono::milliseconds(1));
    EXPECT_TRUE(loop.runUntil([&] { return loopRan; }, std::chrono::seconds(20)));

    EXPECT_EQ(output.drain(), std::string(filled, 'f'));
    EXPECT_TRUE(loop.runUntil([&] { return lines.idle(); }, std::chrono::seconds(20)));
    EXPECT_EQ(output.drain(), c.read);
    // Once the reader keeps up, a line goes out at once again.
    lines.write("D\n");
    EXPECT_TRUE(lines.idle());
    EXPECT_EQ(output.drain(), "D\n");
  }
}

TEST(OutputLines, AReaderThatHasGoneDropsWhatWaits) {
  PulseMainLoop loop;
  Pipe output;
  output.read.reset();
  // The helper leaves SIGPIPE alone; this test process must survive the write.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  OutputLines lines(loop.api(), output.write.get());
  lines.write("A\nB\n");
  EXPECT_TRUE(lines.idle());
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace mirelo
