// Payload decoding: exactly one frame, a bounded window and a bounded output, whatever the
// payload declares.

#include <zstd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "contract/failure_reasons.h"
#include "platform/install_failure.h"
#include "tools/delta/delta_writer.h"
#include "update-format/delta/delta_codec.h"
#include "update-format/delta/delta_manifest.h"
#include "update-format/delta/delta_test_frames.h"

namespace mirelo::delta {
namespace {

std::string sample(size_t size, unsigned seed) {
  std::string text(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return text;
}

// Decodes and returns the output; the sink also checks that no piece passes the limit.
std::string decode(std::string_view frame, std::string_view prefix, uint64_t limit) {
  std::string out;
  decodeFrame(frame, prefix, limit, [&](const char* data, size_t size) {
    out.append(data, size);
    EXPECT_LE(out.size(), limit);
  });
  return out;
}

using delta_testing::frameWithWindow;

TEST(DeltaCodec, PatchesAgainstTheirPrefixAndNewContentAlone) {
  const std::string old = sample(200000, 1);
  std::string changed = old;
  changed.replace(1000, 5, "EDITS");
  changed += "tail";
  const std::string patch = compressPayload(changed, old);
  const std::string alone = compressPayload(changed, {});
  EXPECT_LT(patch.size(), alone.size() / 20);
  EXPECT_EQ(decode(patch, old, changed.size()), changed);
  EXPECT_EQ(decode(alone, {}, changed.size()), changed);
  // Without its prefix, or with another, a patch does not decode to the content.
  std::string other = old;
  other[5000] ^= 1;
  for (std::string_view prefix : {std::string_view(), std::string_view(other)}) {
    try {
      EXPECT_NE(decode(patch, prefix, changed.size()), changed);
    } catch (const InstallFailure& failure) {
      EXPECT_EQ(failure.message(), contract::kInvalidDeltaMessage);
    }
  }
}

TEST(DeltaCodec, RefusesWhatIsNotExactlyOneBoundedFrame) {
  const std::string content = sample(100000, 2);
  const std::string frame = compressPayload(content, {});
  std::string skippable("\x50\x2A\x4D\x18\x04\x00\x00\x00" "abcd", 12);
  struct Case {
    const char* name;
    std::string input;
    uint64_t limit;
  };
  const Case cases[] = {
      {"empty", "", content.size()},
      {"not zstd", "PK\x03\x04 something else", content.size()},
      {"cut short", frame.substr(0, frame.size() / 2), content.size()},
      {"bytes after the frame", frame + "x", content.size()},
      {"a second frame", frame + frame, 2 * content.size()},
      {"a skippable frame first", skippable + frame, content.size()},
      {"larger than declared", frame, content.size() - 1},
      {"declared empty", frame, 0},
      {"window of 2^28", frameWithWindow(content, 28), content.size()},
      {"window of 2^31", frameWithWindow(content, 31), content.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode(c.input, {}, c.limit);
      ADD_FAILURE() << "decoded";
    } catch (const InstallFailure& failure) {
      EXPECT_EQ(failure.message(), contract::kInvalidDeltaMessage);
    }
  }
  // The largest allowed window is fine.
  EXPECT_EQ(decode(frameWithWindow(content, kMaxWindowLog), {}, content.size()), content);
}

TEST(DeltaCodec, RefusesAPrefixBeyondTheBound) {
  const std::string frame = compressPayload("x", {});
  // Allocated, never touched: the size alone is refused before anything is read.
  const auto huge = std::make_unique_for_overwrite<char[]>(kMaxPrefixBytes + 1);
  EXPECT_THROW(decode(frame, std::string_view(huge.get(), kMaxPrefixBytes + 1), 1), InstallFailure);
}

// The window a payload may ask for follows from the installed item's size alone: zstd's
// default for small ones, then twice the item, never beyond the hard ceiling.
TEST(DeltaCodec, TheWindowLimitFollowsThePrefixUpToACeiling) {
  const struct {
    uint64_t prefix;
    int log;
  } cases[] = {
      {0, kMaxWindowLog},
      {uint64_t{64} << 20, 27},
      {(uint64_t{64} << 20) + 1, 28},
      {uint64_t{200} << 20, 29},
      {kMaxPrefixBytes, kMaxPatchWindowLog},
      {kMaxPrefixBytes * 4, kMaxPatchWindowLog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(windowLogLimit(c.prefix), c.log);
  }
}

// A payload against a prefix larger than 64 MiB may use a window above 2^27 (what the
// producer makes for a large file), and one more than the prefix allows is refused at its
// header, before the decoder sets any window aside, whatever size the frame declares.
TEST(DeltaCodec, ALargePrefixAllowsALargerWindowAndNoMore) {
  const std::string prefix((uint64_t{64} << 20) + 4096, 'p');
  const std::string content = sample(50000, 3);
  EXPECT_EQ(decode(frameWithWindow(content, 28), prefix, content.size()), content);
  for (const int log : {29, kMaxPatchWindowLog}) {
    SCOPED_TRACE(log);
    uint64_t handedOut = 0;
    try {
      decodeFrame(frameWithWindow(content, log), prefix, kMaxItemSize, [&](const char*, size_t size) { handedOut += size; });
      ADD_FAILURE() << "decoded";
    } catch (const InstallFailure& failure) {
      EXPECT_EQ(failure.message(), contract::kInvalidDeltaMessage);
      EXPECT_NE(failure.detail().find("memory"), std::string::npos) << failure.detail();
    }
    EXPECT_EQ(handedOut, 0u);
  }
}

}  // namespace
}  // namespace mirelo::delta
