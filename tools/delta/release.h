#pragma once

// The deltas of one release: from each of several earlier versions to the new one, each kept
// only when it is worth it, and a summary of them for the pipeline that publishes them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/delta/delta_writer.h"

namespace mirelo::delta {

// The share of the full archive above which a delta is not written.
struct SizeShare {
  uint64_t numerator = 7;
  uint64_t denominator = 8;
  // Whether `bytes` is above this share of `whole`.
  bool exceededBy(uint64_t bytes, uint64_t whole) const {
    return static_cast<unsigned __int128>(bytes) * denominator > static_cast<unsigned __int128>(whole) * numerator;
  }
};

struct ReleaseOptions {
  CreateOptions create;
  SizeShare maxShare;
  // The release's full archive, whose size the share is of; empty: the size of a ZIP archive
  // of the new bundle made here (deflated, as `zip -r` makes one).
  std::filesystem::path fullArchive;
};

// One base: what it is, and what became of its delta.
struct PairResult {
  std::filesystem::path base;
  std::string baseVersion;
  std::string baseHash;
  std::string file;  // "<base hash>-<new hash>.delta.zip", below the output folder
  DeltaSummary summary;
  bool kept = false;
  std::string reason;  // why it was dropped
  double seconds = 0;
  uint64_t peakBytes = 0;  // the process's peak resident set while it was made
};

struct ReleaseResult {
  std::string targetHash;
  std::string targetVersion;
  uint64_t fullArchiveBytes = 0;
  std::vector<PairResult> pairs;
  bool anyDropped() const;
};

// The name of the delta from the bundle whose code-directory hash is `base` to `target`'s.
std::string deltaFileName(const std::string& base, const std::string& target);

// Makes, checks and writes into `outFolder` (made if missing) one delta per base, in the order
// given, from `bases` (with their versions) to `target`; a delta above the share of the full
// archive is not written (and one of that name left from before is removed). Each delta is
// written under a temporary name and renamed once it is whole, so that a published folder
// never holds part of one. Throws on the first failure, naming its base.
ReleaseResult createRelease(const std::vector<std::pair<std::filesystem::path, std::string>>& bases,
                            const std::filesystem::path& target, const std::string& targetVersion,
                            const std::filesystem::path& outFolder, const ReleaseOptions& options);

// The summary as JSON text (members sorted, one line): the new bundle, the options that
// decide the bytes, and one object per delta with its base, sizes, files per method, time,
// peak memory and whether it was kept and why not.
std::string summaryJson(const ReleaseResult& result, const ReleaseOptions& options);

}  // namespace mirelo::delta
