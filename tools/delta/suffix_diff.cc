#include "tools/delta/suffix_diff.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/delta/delta_writer.h"
#include "tools/delta/parallel_for.h"
#include "update-format/delta/delta_codec.h"
#include "update-format/delta/little_endian.h"
#include "update-format/delta/suffix_patch.h"

namespace mirelo::delta {
namespace {

// A fresh exact match starts a new alignment only when it agrees on this many more bytes
// than the current alignment does over the same stretch: fewer would trade a run of small
// differences, which compress well, for a control and a seek.
constexpr size_t kMinGain = 8;
// Past this length a match that does not start a new alignment lets the scan skip ahead.
constexpr size_t kSkipLength = 64;
// The target is aligned in stretches of this size, each on its own from a guess, so that
// threads can share a large file: a stretch loses at most the bytes before its first match.
constexpr size_t kStretchBytes = size_t{8} << 20;

// The base's suffixes in lexicographic order, and the longest match of a text among them.
class SuffixIndex {
 public:
  explicit SuffixIndex(std::string_view base) : base_(base), order_(base.size()) {
    if (!base.empty() && divsufsort(reinterpret_cast<const sauchar_t*>(base.data()), order_.data(),
                                    static_cast<saidx_t>(base.size())) != 0) {
      throw std::bad_alloc();
    }
  }

  struct Match {
    size_t position = 0;
    size_t length = 0;
  };

  // The suffix of the base that shares the longest prefix with `text`. A binary search over
  // the sorted suffixes: every suffix between the two bounds shares at least the smaller of
  // the bounds' common prefixes with the text, so comparisons start past it.
  Match longest(std::string_view text) const {
    if (order_.empty() || text.empty()) return {};
    size_t left = 0;
    size_t right = order_.size() - 1;
    size_t leftCommon = common(left, text, 0);
    size_t rightCommon = common(right, text, 0);
    while (right - left > 1) {
      const size_t middle = left + (right - left) / 2;
      const size_t shared = common(middle, text, std::min(leftCommon, rightCommon));
      if (suffixBefore(middle, text, shared)) {
        left = middle;
        leftCommon = shared;
      } else {
        right = middle;
        rightCommon = shared;
      }
    }
    if (leftCommon >= rightCommon) return {static_cast<size_t>(order_[left]), leftCommon};
    return {static_cast<size_t>(order_[right]), rightCommon};
  }

 private:
  // The length of the common prefix of suffix number `rank` and `text`, known to be at
  // least `from`.
  size_t common(size_t rank, std::string_view text, size_t from) const {
    const std::string_view suffix = base_.substr(static_cast<size_t>(order_[rank]));
    const size_t limit = std::min(suffix.size(), text.size());
    size_t n = from;
    while (n < limit && suffix[n] == text[n]) ++n;
    return n;
  }

  // Whether suffix number `rank`, which shares `shared` bytes with `text`, sorts before it.
  bool suffixBefore(size_t rank, std::string_view text, size_t shared) const {
    const std::string_view suffix = base_.substr(static_cast<size_t>(order_[rank]));
    if (shared == text.size()) return false;
    if (shared == suffix.size()) return true;
    return static_cast<unsigned char>(suffix[shared]) < static_cast<unsigned char>(text[shared]);
  }

  std::string_view base_;
  std::vector<saidx_t> order_;
};

// A stretch of the target: `add` bytes aligned with the base from `baseStart` on, then
// `insert` bytes that the base does not give.
struct Segment {
  size_t targetStart;
  size_t baseStart;
  size_t add;
  size_t insert;
};

// The segments that make the stretch [begin, end) of `target` from `base`. Scans the
// stretch for exact matches in the base; a match that clearly beats the current alignment
// ends it. The old alignment is then stretched forward and the new one backward, each as far
// as it agrees on more bytes than it disagrees, and what neither covers is inserted. The
// first alignment is the base at the same position as the stretch, or its end.
std::vector<Segment> alignStretch(const SuffixIndex& index, std::string_view base, std::string_view target,
                                  size_t begin, size_t end) {
  const size_t n = base.size();
  const size_t m = end;
  std::vector<Segment> segments;
  size_t lastTarget = begin;            // where the current alignment starts in the target
  size_t lastBase = std::min(begin, n);  // and in the base
  int64_t lastOffset = static_cast<int64_t>(lastBase) - static_cast<int64_t>(begin);  // base minus target position
  const auto agrees = [&](size_t at) {
    const int64_t in = static_cast<int64_t>(at) + lastOffset;
    return in >= 0 && in < static_cast<int64_t>(n) && base[static_cast<size_t>(in)] == target[at];
  };

  size_t scan = begin;
  SuffixIndex::Match match;
  while (scan < m) {
    // How many bytes of the stretch [scan, scan + match.length) the current alignment gets
    // right; `counted` is where that count has reached.
    size_t agreeing = 0;
    scan += match.length;
    size_t counted = scan;
    for (; scan < m; ++scan) {
      match = index.longest(target.substr(scan, m - scan));
      for (; counted < scan + match.length; ++counted) {
        if (agrees(counted)) ++agreeing;
      }
      // The match is the current alignment itself: go on past it.
      if (match.length == agreeing && match.length != 0) break;
      if (match.length > agreeing + kMinGain) break;
      // A long match that does not beat the alignment: the stretch it covers is explained
      // either way, so half of it is passed over rather than searched again from each of its
      // bytes, which would take time quadratic in the length of a run of one byte.
      const size_t step = match.length > kSkipLength ? match.length / 2 : 1;
      for (size_t i = 0; i < step; ++i) {
        if (agrees(scan + i)) --agreeing;
      }
      scan += step - 1;
    }
    if (match.length == agreeing && scan != m) continue;

    // Stretch the current alignment forward from its start.
    size_t forward = 0;
    {
      int64_t score = 0;
      int64_t best = 0;
      for (size_t i = 0; lastTarget + i < scan && lastBase + i < n; ++i) {
        score += base[lastBase + i] == target[lastTarget + i] ? 1 : -1;
        if (score > best) {
          best = score;
          forward = i + 1;
        }
      }
    }
    // Stretch the new match backward from where it was found.
    size_t backward = 0;
    if (scan < m) {
      int64_t score = 0;
      int64_t best = 0;
      for (size_t i = 1; scan >= lastTarget + i && match.position >= i; ++i) {
        score += base[match.position - i] == target[scan - i] ? 1 : -1;
        if (score > best) {
          best = score;
          backward = i;
        }
      }
    }
    // Where the two overlap, split at the byte that leaves each the most agreement.
    if (lastTarget + forward > scan - backward) {
      const size_t overlap = lastTarget + forward - (scan - backward);
      int64_t score = 0;
      int64_t best = 0;
      size_t split = 0;
      for (size_t i = 0; i < overlap; ++i) {
        const size_t at = scan - backward + i;
        if (target[at] == base[lastBase + forward - overlap + i]) ++score;
        if (target[at] == base[match.position - backward + i]) --score;
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    segments.push_back(Segment{lastTarget, lastBase, forward, scan - backward - (lastTarget + forward)});
    lastTarget = scan - backward;
    lastBase = match.position - backward;
    lastOffset = static_cast<int64_t>(match.position) - static_cast<int64_t>(scan);
  }
  return segments;
}

// The segments that make `target` from `base`: the target's stretches of kStretchBytes
// aligned one by one, on up to `threads` threads. The stretches depend on the target's size
// alone, so the segments do not depend on the threads.
std::vector<Segment> alignTarget(std::string_view base, std::string_view target, unsigned threads) {
  const SuffixIndex index(base);
  const size_t stretches = std::max<size_t>(1, (target.size() + kStretchBytes - 1) / kStretchBytes);
  std::vector<std::vector<Segment>> parts(stretches);
  forEachInParallel(stretches, threads, [&](size_t i) {
    parts[i] = alignStretch(index, base, target, i * kStretchBytes, std::min(target.size(), (i + 1) * kStretchBytes));
  });
  std::vector<Segment> segments;
  for (std::vector<Segment>& part : parts) segments.insert(segments.end(), part.begin(), part.end());
  return segments;
}

void putVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// 0, -1, 1, -2, ... as 0, 1, 2, 3, ...
uint64_t zigzag(int64_t value) {
  return value >= 0 ? static_cast<uint64_t>(value) << 1 : ((static_cast<uint64_t>(-(value + 1))) << 1) | 1;
}

}  // namespace

std::optional<std::string> suffixDiff(std::string_view base, std::string_view target, unsigned threads) {
  if (base.size() > kMaxSuffixTargetBytes || target.size() > kMaxSuffixTargetBytes) return std::nullopt;
  std::string controls;
  std::string zeroCounts;
  std::string deltas;
  std::string extra;
  uint64_t from = 0;
  // Added bytes taken as they are since the last word.
  uint64_t same = 0;
  for (const Segment& segment : alignTarget(base, target, threads)) {
    if (segment.add == 0 && segment.insert == 0) continue;
    const uint64_t start = segment.add == 0 ? from : segment.baseStart;
    putVarint(controls, zigzag(static_cast<int64_t>(start - from)));
    putVarint(controls, segment.add);
    putVarint(controls, segment.insert);
    const std::string_view old = base.substr(segment.baseStart, segment.add);
    const std::string_view now = target.substr(segment.targetStart, segment.add);
    for (size_t i = 0; i < segment.add;) {
      if (old[i] == now[i]) {
        ++same;
        ++i;
        continue;
      }
      // A word of up to four bytes from the first that differs, within this segment: the
      // difference of the numbers they make, as the smallest signed number of that width.
      const size_t width = std::min<size_t>(4, segment.add - i);
      uint32_t was = 0;
      uint32_t is = 0;
      for (size_t k = 0; k < width; ++k) {
        was |= static_cast<uint32_t>(static_cast<unsigned char>(old[i + k])) << (8 * k);
        is |= static_cast<uint32_t>(static_cast<unsigned char>(now[i + k])) << (8 * k);
      }
      const int shift = 32 - 8 * static_cast<int>(width);
      const auto delta = static_cast<int32_t>((is - was) << shift) >> shift;
      putVarint(zeroCounts, same);
      putVarint(deltas, zigzag(delta));
      same = 0;
      i += width;
    }
    extra.append(target.substr(segment.targetStart + segment.add, segment.insert));
    from = start + segment.add;
  }
  if (controls.size() + zeroCounts.size() + deltas.size() > target.size() + kSuffixControlAllowance) {
    return std::nullopt;
  }
  std::string patch(kSuffixPatchMagic, sizeof kSuffixPatchMagic);
  appendLittleEndian(patch, controls.size(), 8);
  appendLittleEndian(patch, zeroCounts.size(), 8);
  appendLittleEndian(patch, deltas.size(), 8);
  appendLittleEndian(patch, extra.size(), 8);
  patch += controls;
  patch += zeroCounts;
  patch += deltas;
  patch += extra;
  return patch;
}

std::optional<std::string> makeSuffixPatch(std::string_view base, std::string_view target, unsigned threads) {
  const std::optional<std::string> patch = suffixDiff(base, target, threads);
  if (!patch) return std::nullopt;
  return compressPayload(*patch, {});
}

}  // namespace mirelo::delta
