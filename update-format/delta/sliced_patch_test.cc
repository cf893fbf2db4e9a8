// Sliced patches: made by the producer for a file whose pieces come from far apart in its
// base and applied back exactly, the same bytes on any number of threads; and every lie of
// a hostile patch refused before a byte past the declared size or outside the base is
// touched.

#include "update-format/delta/sliced_patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/delta/delta_writer.h"
#include "tools/delta/sliced_diff.h"
#include "update-format/delta/delta_test_frames.h"

namespace mirelo::delta {
namespace {

std::string noise(size_t size, unsigned seed) {
  std::string text(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (size_t j = 0; j < 8 && i + j < size; ++j) text[i + j] = static_cast<char>(state >> (8 * j));
  }
  return text;
}

std::string apply(std::string_view base, std::string_view payload, uint64_t size,
                  std::vector<uint64_t>* reported = nullptr) {
  std::string out(size, '\0');
  const uint64_t made = applySlicedPatch(base, memoryReader(payload), out, [&](uint64_t at) {
    if (reported != nullptr) reported->push_back(at);
  });
  EXPECT_EQ(made, size);
  return out;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A target made of stretches of its base, out of order and edited, and bytes the base lacks:
// each piece finds the ranges it comes from, however far they are from its own place.
TEST(SlicedPatch, PiecesComeFromWhereverTheBaseHoldsThem) {
  const std::string base = noise(40 * kMiB, 1);
  std::string edited = base.substr(0, 8 * kMiB);
  for (size_t i = 0; i < edited.size(); i += 4096) edited[i] = static_cast<char>(~edited[i]);
  const std::string target = base.substr(24 * kMiB) + edited + noise(2 * kMiB, 2) + base.substr(8 * kMiB, 8 * kMiB);
  ASSERT_GT(target.size(), 2 * kSlicedPieceBytes);

  const std::string patch = makeSlicedPatch(base, target, 3, 1);
  EXPECT_EQ(makeSlicedPatch(base, target, 3, 2), patch) << "the threads changed the bytes";
  // The new bytes, and little more: every stretch of the base was found.
  EXPECT_LT(patch.size(), 2 * kMiB + 512 * 1024);
  std::vector<uint64_t> reported;
  EXPECT_EQ(apply(base, patch, target.size(), &reported), target);
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_LE(reported.back(), target.size());

  // A file smaller than a piece, and one that the base has nothing of.
  for (const std::string& small : {base.substr(5 * kMiB, 3 * kMiB), noise(kMiB, 3)}) {
    EXPECT_EQ(apply(base, makeSlicedPatch(base, small, 3), small.size()), small);
  }
}

// A payload of two pieces written by hand, and what each lie makes of it.
struct Piece {
  uint64_t size = 0;
  uint64_t frameBytes = 0;
  std::vector<BaseRange> ranges;
  std::string frame;
};

std::string assemble(const std::vector<Piece>& pieces) {
  std::string out(kSlicedPatchMagic, sizeof kSlicedPatchMagic);
  for (const Piece& piece : pieces) out += slicedPieceHeader(piece.size, piece.frameBytes, piece.ranges) + piece.frame;
  return out;
}

TEST(SlicedPatch, EveryLieOfAHostilePatchIsRefused) {
  const std::string base = noise(kMiB, 4);
  const std::string first = base + "new bytes";
  const std::string second = base.substr(500000, 50000);
  const auto goodPieces = [&] {
    std::vector<Piece> pieces(2);
    pieces[0].ranges = {{0, base.size()}};
    pieces[0].frame = compressPayload(first, base, 1);
    pieces[0].size = first.size();
    pieces[1].ranges = {{400000, 100000}, {0, 10}};
    pieces[1].frame = compressPayload(second, base.substr(400000, 100000) + base.substr(0, 10), 1);
    pieces[1].size = second.size();
    for (Piece& piece : pieces) piece.frameBytes = piece.frame.size();
    return pieces;
  };
  const uint64_t size = first.size() + second.size();
  ASSERT_EQ(apply(base, assemble(goodPieces()), size), first + second);

  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* name;
    const char* reason;
    std::function<std::string(std::vector<Piece>&)> make;
  };
  const auto edit = [&](std::function<void(std::vector<Piece>&)> change) {
    return [change](std::vector<Piece>& pieces) {
      change(pieces);
      return assemble(pieces);
    };
  };
  const std::vector<Case> cases = {
      {"nothing at all", "does not start with its magic", [](std::vector<Piece>&) { return std::string(); }},
      {"another magic", "does not start with its magic",
       [&](std::vector<Piece>& p) { return "MSL2" + assemble(p).substr(4); }},
      {"a piece of no bytes", "declares 0 bytes", edit([](auto& p) { p[0].size = 0; })},
      {"a small piece that does not end the file", "does not end the file", edit([](auto& p) { p[0].size = 1000; })},
      {"a piece beyond the largest", "declares", edit([](auto& p) { p[1].size = kMaxPieceBytes + 1; })},
      {"a piece past the file's size", "makes more than the file's", edit([](auto& p) { p[1].size += 1; })},
      {"a size of 2^64-1", "declares", edit([](auto& p) { p[0].size = kMax; })},
      {"a range past the base's end", "outside the base",
       edit([&](auto& p) { p[0].ranges = {{base.size() - 10, 20}}; })},
      {"a range that starts past the base", "outside the base",
       edit([&](auto& p) { p[0].ranges = {{base.size() + 1, 1}}; })},
      {"a range whose end wraps around", "outside the base", edit([](auto& p) { p[1].ranges[1] = {kMax - 5, 10}; })},
      {"an empty range", "outside the base", edit([](auto& p) { p[1].ranges[1].length = 0; })},
      {"ranges beyond the prefix's bound", "takes more than",
       edit([&](auto& p) { p[0].ranges.assign(kMaxSlicePrefixBytes / base.size() + 1, BaseRange{0, base.size()}); })},
      {"too many ranges", "ranges", edit([](auto& p) { p[0].ranges.assign(kMaxSliceRanges + 1, BaseRange{0, 1}); })},
      {"a header cut short", "ends within a piece's header",
       [&](std::vector<Piece>& p) { return assemble(p).substr(0, 4 + 11); }},
      {"ranges cut short", "ends within a piece's ranges",
       [&](std::vector<Piece>& p) { return assemble(p).substr(0, 4 + 20 + 7); }},
      {"a frame cut short", "cut short", edit([](auto& p) { p[1].frameBytes -= 1; })},
      {"bytes after a frame", "after its frame", edit([](auto& p) {
         p[0].frameBytes += 1;
         p[0].frame += '!';
       })},
      {"a frame that makes less than its piece", "makes", edit([](auto& p) {
         p[0].size += 1;
         p[1].size -= 1;
       })},
      {"a frame that makes more than its piece", "decode", edit([](auto& p) {
         p[0].size -= 1;
         p[1].size += 1;
       })},
      {"a piece after the last", "after its last piece", edit([](auto& p) { p.push_back(p[1]); })},
      {"no piece for the end of the file", "ends after", edit([](auto& p) { p.pop_back(); })},
      {"a frame that is not one", "not a zstd frame", edit([](auto& p) {
         p[0].frame = std::string(p[0].frame.size(), 'x');
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Piece> pieces = goodPieces();
    const std::string payload = c.make(pieces);
    delta_testing::expectInvalidDelta([&] { apply(base, payload, size); }, c.reason);
  }
}

}  // namespace
}  // namespace mirelo::delta
