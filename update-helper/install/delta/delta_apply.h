#pragma once

// Building a new bundle from the installed one and a delta's payloads.

#include <cstdint>
#include <functional>
#include <string>

#include "codesign/codesign.h"
#include "contract/failure_reasons.h"
#include "update-format/delta/delta_manifest.h"

namespace mirelo::delta {

// What a delta build did, for the figures of benchmarks and tests.
struct ApplyStatistics {
  uint64_t cloned = 0;   // unchanged files whose extents were shared
  uint64_t copied = 0;   // unchanged files copied
  uint64_t decoded = 0;  // patched and new files
  uint64_t bytes = 0;    // content bytes written or cloned
};

// Builds `manifest.bundle` inside the folder `intoFd` (which must not hold it yet) from the
// installed bundle open as `baseFd` and the payloads below the folder `payloadsFd` (the
// delta's unpacked top-level folder). Items are made in the manifest's order: folders with
// full owner access while they fill (their modes are set at the end, innermost first),
// links with their text, unchanged files cloned or copied from their base item, patched and
// new files decoded from their payload (a suffix patch by applySuffixPatch) straight into a
// mapping of the file being made, against a mapping of the base item, both dropped from the
// resident set every kProgressBytes, so that memory does not grow with the files. Every file is
// read back after it is written, and its size and SHA-256 must be the declared ones; a
// patch's base must hold its declared SHA-256 before it is used. Base items and payloads are
// opened below their folders without following any link, and a base item must be a regular
// file.
//
// Each file's digest, as checked, goes into `known` when it is given, so that the signature
// check that follows need not read the file again (codesign::KnownDigests).
//
// `watch` is called before each item and every 64 MiB written: it stops the build by
// throwing (cancellation, space). Throws InstallFailure::invalid(contract::kInvalidDeltaMessage) for anything
// that does not match, InstallFailure::noSpace() when the volume is full, and
// std::system_error for other errors of the system. What was made stays for the caller to
// remove.
ApplyStatistics applyDelta(const DeltaManifest& manifest, int baseFd, int payloadsFd, int intoFd,
                           const std::function<void()>& watch, codesign::KnownDigests* known = nullptr);

}  // namespace mirelo::delta
