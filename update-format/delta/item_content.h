#pragma once

// The content of a patched or new file of a delta, made from its payload: the one decoding
// that the helper runs when it builds a bundle and the producer runs when it checks a delta
// before writing it.

#include <cstdint>
#include <span>
#include <string_view>

#include "update-format/delta/delta_codec.h"
#include "update-format/delta/delta_manifest.h"

namespace mirelo::delta {

// Decodes the payload of `item` (a patched or new file) read from `read` into `out`, which
// takes exactly `item.size` bytes: a new file's payload is a zstd frame on its own, a patched
// file's a zstd frame against `base` as prefix (both decoded straight into `out`, which may
// be a mapped file, by decodeFrameInto) or, for the suffix method, a suffix patch of `base`
// (suffix_patch.h), for the sliced method a sliced patch of it (sliced_patch.h). `base` is the installed item's content (already checked against
// `item.baseSha256` by the caller), empty for a new file. `progress` is called with the
// bytes made so far, at least every kProgressBytes. Throws
// InstallFailure::invalid(contract::kInvalidDeltaMessage) with a detail when the payload is
// refused or makes another number of bytes than declared. Returns the bytes made.
uint64_t decodeItemContent(const DeltaItem& item, std::string_view base, const Reader& read, std::span<char> out,
                           const Progress& progress = {});

}  // namespace mirelo::delta
