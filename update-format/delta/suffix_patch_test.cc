// Suffix patches: made by the producer from real programs and synthetic edits and applied
// back exactly, and every lie of a hostile patch refused before a byte past the declared
// size or outside the base is touched.

#include "update-format/delta/suffix_patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/test_support.h"
#include "tools/delta/delta_writer.h"
#include "tools/delta/suffix_diff.h"
#include "update-format/delta/delta_manifest.h"
#include "update-format/delta/delta_test_frames.h"

namespace mirelo::delta {
namespace {

namespace fs = std::filesystem;

std::string noise(size_t size, unsigned seed) {
  std::string text(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return text;
}

// Applies a payload; the sink checks that the output never passes the declared size.
std::string apply(std::string_view base, std::string_view payload, uint64_t size) {
  std::string out;
  applySuffixPatch(base, payload, size, [&](const char* data, size_t n) {
    out.append(data, n);
    EXPECT_LE(out.size(), size);
  });
  return out;
}

// Something like the code of a program: a table of 32-bit offsets. `shifted` is the same
// after `inserted` bytes were put in at a third of it, so every offset that points past the
// insertion grows by their number, as the calls of moved code do.
std::string offsetTable(size_t entries, uint32_t inserted) {
  const std::string targets = noise(entries * 2, 7);
  std::string text;
  for (size_t i = 0; i < entries; ++i) {
    uint32_t offset = (static_cast<uint8_t>(targets[2 * i]) << 8 | static_cast<uint8_t>(targets[2 * i + 1])) * 16u;
    if (inserted > 0 && offset > 65536 * 16 / 3) offset += inserted;
    const char opcode[] = {'\xe8', static_cast<char>(offset), static_cast<char>(offset >> 8),
                           static_cast<char>(offset >> 16), static_cast<char>(offset >> 24)};
    text.append(opcode, sizeof opcode);
    if (inserted > 0 && i == entries / 3) text += noise(inserted, 9);
  }
  return text;
}

TEST(SuffixPatch, RoundTripsSyntheticEdits) {
  const std::string text = noise(100000, 1);
  struct Case {
    const char* name;
    std::string base;
    std::string target;
  };
  std::string edited = text;
  for (size_t at = 500; at < edited.size(); at += 4000) edited[at] = static_cast<char>(edited[at] + 3);
  std::string moved = text.substr(60000) + text.substr(0, 60000);
  std::string runs(300000, 'r');
  std::string runsEdited = runs + "r";
  runsEdited[150000] = 's';
  const Case cases[] = {
      {"both empty", "", ""},
      {"from nothing", "", text.substr(0, 5000)},
      {"to nothing", text, ""},
      {"identical", text, text},
      {"scattered byte edits", text, edited},
      {"an insertion", text, text.substr(0, 30000) + "inserted bytes" + text.substr(30000)},
      {"a deletion", text, text.substr(0, 30000) + text.substr(31000)},
      {"blocks moved", text, moved},
      {"a tail appended", text, text + noise(3000, 2)},
      {"one long run", runs, runsEdited},
      {"unrelated content", text, noise(50000, 3)},
      {"offsets moved by an insertion", offsetTable(20000, 0), offsetTable(20000, 48)},
      {"a one-byte base", "x", "xyx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> patch = makeSuffixPatch(c.base, c.target);
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(apply(c.base, *patch, c.target.size()), c.target);
    // The same inputs give the same bytes.
    EXPECT_EQ(makeSuffixPatch(c.base, c.target), patch);
  }
  // Moved offsets are what the suffix patch is for: it beats the zstd patch there.
  const std::string before = offsetTable(20000, 0);
  const std::string after = offsetTable(20000, 48);
  EXPECT_LT(makeSuffixPatch(before, after)->size(), compressPayload(after, before).size());
}

// A target of several stretches, aligned on one thread and on three: the same bytes, which
// make the target back, also where an insertion moves everything after it across the
// stretches' starts and the target outgrows the base; the stretches cost almost nothing: the
// patch carries little more than the inserted bytes.
TEST(SuffixPatch, ALargeTargetIsAlignedInStretchesWhateverTheThreads) {
  const std::string base = noise(size_t{17} << 20, 11);  // three stretches of 8 MiB
  std::string target = base.substr(0, 5'000'000) + noise(4096, 12) + base.substr(5'000'000) + noise(70000, 13);
  for (size_t at = 1000; at < target.size(); at += 1'000'000) target[at] = static_cast<char>(target[at] ^ 0x5a);
  const std::optional<std::string> one = makeSuffixPatch(base, target, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(apply(base, *one, target.size()), target);
  EXPECT_EQ(makeSuffixPatch(base, target, 3), one);
  EXPECT_LT(one->size(), 4096 + 70000 + 4096);
}

// Two builds of one small program, the second with a function more: the code after it
// moves, and the suffix patch is the smaller one.
TEST(SuffixPatch, RoundTripsTwoBuildsOfARealProgram) {
  if (!fs::exists("/usr/bin/gcc")) GTEST_SKIP() << "gcc is missing";
  testing::TempDir dir;
  for (const bool second : {false, true}) {
    const fs::path c = dir / (second ? "b.c" : "a.c");
    testing::writeFile(c, delta_testing::smallProgramSource(second));
    testing::mustRun({"/usr/bin/gcc", "-O2", "-o", (dir / (second ? "b" : "a")).string(), c.string()});
  }
  const std::string base = testing::readFile(dir / "a");
  const std::string target = testing::readFile(dir / "b");
  const std::optional<std::string> patch = makeSuffixPatch(base, target);
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(apply(base, *patch, target.size()), target);
  EXPECT_LT(patch->size(), compressPayload(target, base).size());

  // Programs of this machine, each against another close to it where there is one.
  const std::pair<const char*, const char*> pairs[] = {{"/usr/bin/ls", "/usr/bin/dir"},
                                                       {"/usr/bin/cmp", "/usr/bin/diff"}};
  for (const auto& [from, to] : pairs) {
    if (!fs::exists(from) || !fs::exists(to)) continue;
    SCOPED_TRACE(to);
    const std::string installed = testing::readFile(from);
    const std::string next = testing::readFile(to);
    const std::optional<std::string> real = makeSuffixPatch(installed, next);
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(apply(installed, *real, next.size()), next);
  }
}

// A patch written by hand: its sections, and a header that declares their lengths unless a
// case says otherwise.
struct Parts {
  std::string controls, zeros, deltas, extra;
};

std::string varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

uint64_t zigzag(int64_t value) {
  return value >= 0 ? static_cast<uint64_t>(value) << 1 : ((static_cast<uint64_t>(-(value + 1))) << 1) | 1;
}

std::string control(int64_t seek, uint64_t add, uint64_t insert) {
  return varint(zigzag(seek)) + varint(add) + varint(insert);
}

std::string littleEndian64(uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

std::string header(uint64_t controls, uint64_t zeros, uint64_t deltas, uint64_t extra) {
  return std::string(kSuffixPatchMagic, sizeof kSuffixPatchMagic) + littleEndian64(controls) + littleEndian64(zeros) +
         littleEndian64(deltas) + littleEndian64(extra);
}

std::string assemble(const Parts& p) {
  return header(p.controls.size(), p.zeros.size(), p.deltas.size(), p.extra.size()) + p.controls + p.zeros +
         p.deltas + p.extra;
}

const std::string kBase = "abcdefghijklmnop";

// "cdef" from the base, its last two bytes a word ("ef", the number 0x6665) plus one, then
// "XYZ" inserted, then "de" from the base again: "cdffXYZde".
Parts goodParts() { return Parts{control(2, 4, 3) + control(-3, 2, 0), varint(2), varint(zigzag(1)), "XYZ"}; }

TEST(SuffixPatch, AppliesAPatchWrittenByHand) {
  EXPECT_EQ(apply(kBase, compressPayload(assemble(goodParts()), kBase), 9), "cdffXYZde");
  // Without its base as prefix the frame still decodes: the prefix only serves compression.
  EXPECT_EQ(apply(kBase, compressPayload(assemble(goodParts()), {}), 9), "cdffXYZde");
  // A word wraps around within its width, and a negative delta takes away: "ef" minus
  // 0x6666 is 0xffff, and a word of four bytes ("cdef") may span a whole add.
  Parts wrapped = goodParts();
  wrapped.deltas = varint(zigzag(-0x6666));
  EXPECT_EQ(apply(kBase, compressPayload(assemble(wrapped), {}), 9), "cd\xff\xffXYZde");
  Parts whole = goodParts();
  whole.zeros = varint(0);
  whole.deltas = varint(zigzag(0x01010101));
  EXPECT_EQ(apply(kBase, compressPayload(assemble(whole), {}), 9), "defgXYZde");
}

TEST(SuffixPatch, RefusesEveryHostilePatch) {
  struct Case {
    const char* name;
    const char* reason;  // a piece of the failure's detail
    std::function<void(Parts&)> change;
    uint64_t size = 9;
    // The frame's content when the parts do not make it; `raw` is sent as it is, not compressed.
    std::function<std::string(const Parts&)> content = {};
    bool raw = false;
  };
  const uint64_t kMax = UINT64_MAX;
  const Case cases[] = {
      {"a seek before the base", "seeks before the start",
       [](Parts& p) { p.controls = control(-1, 4, 3) + control(-3, 2, 0); }},
      {"a seek past the base", "seeks past the end",
       [](Parts& p) { p.controls = control(17, 0, 3) + control(0, 4, 0) + control(0, 2, 0); }},
      {"an add past the base's end", "adds past the end of its base",
       [](Parts& p) { p.controls = control(14, 4, 3) + control(-20, 2, 0); }},
      {"an add past the declared size", "makes more than the declared size", [](Parts&) {}, 8},
      {"fewer bytes than declared", "makes fewer bytes", [](Parts&) {}, 10},
      {"an insert past the extra section", "inserts more than its extra", [](Parts& p) { p.extra = "XY"; }, 8},
      {"extra bytes left over", "unused", [](Parts& p) { p.extra = "XYZW"; }},
      {"more deltas than zero counts", "more deltas", [](Parts& p) { p.deltas += varint(0); }},
      {"more zero counts than deltas", "cut short", [](Parts& p) { p.zeros += varint(0); }},
      {"a run of zeros past the added bytes", "unused", [](Parts& p) { p.zeros = varint(kMax); }},
      {"a word past the added bytes", "unused", [](Parts& p) { p.zeros = varint(6); }},
      {"a delta beyond 32 bits", "beyond 32 bits", [](Parts& p) { p.deltas = varint(uint64_t{1} << 32); }},
      {"an add of 2^64-1", "makes more than the declared size", [](Parts& p) { p.controls = control(0, kMax, 0); }},
      {"an insert of 2^64-1", "makes more than the declared size",
       [](Parts& p) { p.controls = control(2, 4, kMax) + control(-3, 2, 0); }},
      {"a seek of 2^63-1", "seeks past the end",
       [](Parts& p) { p.controls = varint(kMax - 1) + varint(0) + varint(0); }},
      {"a number of eleven bytes", "beyond 64 bits",
       [](Parts& p) { p.controls = std::string(10, '\x80') + '\x01' + p.controls; }},
      {"a number beyond 64 bits", "beyond 64 bits",
       [](Parts& p) { p.controls = std::string(9, '\xff') + '\x02' + p.controls; }},
      {"a number with a redundant byte", "redundant byte",
       [](Parts& p) { p.controls = std::string("\x84\x00", 2) + p.controls.substr(1); }},
      {"a control cut short", "cut short", [](Parts& p) { p.controls.pop_back(); }},
      {"controls beyond the allowance", "more controls and runs", [](Parts&) {}, 9,
       [](const Parts& p) { return header(kMax, 0, 0, 0) + assemble(p).substr(kSuffixPatchHeaderBytes); }},
      {"runs whose lengths overflow", "more controls and runs", [](Parts&) {}, 9,
       [](const Parts& p) { return header(6, kMax - 5, 10, 3) + assemble(p).substr(kSuffixPatchHeaderBytes); }},
      {"extra beyond the file", "more extra bytes", [](Parts&) {}, 9,
       [](const Parts& p) { return header(6, 1, 1, kMax) + assemble(p).substr(kSuffixPatchHeaderBytes); }},
      {"sections cut short", "cut short", [](Parts&) {}, 9, [](const Parts& p) { return assemble(p).substr(0, 40); }},
      {"bytes after the sections", "bytes after its sections", [](Parts&) {}, 9,
       [](const Parts& p) { return assemble(p) + "!"; }},
      {"a header cut short", "cut short", [](Parts&) {}, 9, [](const Parts& p) { return assemble(p).substr(0, 20); }},
      {"no header", "no header", [](Parts&) {}, 9, [](const Parts& p) { return "MSP2" + assemble(p).substr(4); }},
      {"nothing at all", "cut short", [](Parts&) {}, 9, [](const Parts&) { return std::string(); }},
      {"a size beyond the largest", "larger than", [](Parts&) {}, kMaxSuffixTargetBytes + 1},
      {"a payload that is not a frame", "not a zstd frame", [](Parts&) {}, 9,
       [](const Parts& p) { return assemble(p); }, true},
      {"two frames", "after its frame", [](Parts&) {}, 9,
       [](const Parts& p) { return compressPayload(assemble(p), {}) + compressPayload(assemble(p), {}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts = goodParts();
    c.change(parts);
    const std::string content = c.content ? c.content(parts) : assemble(parts);
    const std::string payload = c.raw ? content : compressPayload(content, kBase);
    delta_testing::expectInvalidDelta([&] { apply(kBase, payload, c.size); }, c.reason);
  }
}

}  // namespace
}  // namespace mirelo::delta
