#pragma once

// The producer's side of the suffix patch (update-format/delta/suffix_patch.h): an
// approximate alignment of a new file with its base, found over a suffix array of the base.

#include <optional>
#include <string>
#include <string_view>

namespace mirelo::delta {

// The decoded content of a suffix patch that makes `target` from `base`: the header and its
// sections. Nothing when a suffix patch cannot be made: the base or the target is larger
// than kMaxSuffixTargetBytes (the base's suffix array takes 4 bytes a byte), or the controls
// would take more than the helper allows. Works on up to `threads` threads; the result does
// not depend on them.
std::optional<std::string> suffixDiff(std::string_view base, std::string_view target, unsigned threads = 1);

// The payload of the suffix patch: suffixDiff compressed as one zstd frame at kLevel. The
// helper decodes it with the base as its prefix, which this frame does not refer to: the
// sections hold what the base lacks, and matching them against the base costs minutes on a
// large file and saves nothing. Nothing when suffixDiff gives nothing.
std::optional<std::string> makeSuffixPatch(std::string_view base, std::string_view target, unsigned threads = 1);

}  // namespace mirelo::delta
