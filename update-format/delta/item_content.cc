/*
 * Chooses the decoder for one delta item from its source and patch method: a suffix patch streams
 * chunks copied here, a sliced patch or a plain zstd frame (with `base` as prefix only when
 * patched) decodes straight into `out`. Size is checked before and after.
 */
#include "update-format/delta/item_content.h"

#include <cstring>
#include <string>

#include "contract/failure_reasons.h"
#include "platform/install_failure.h"
#include "update-format/delta/sliced_patch.h"
#include "update-format/delta/suffix_patch.h"

namespace mirelo::delta {

uint64_t decodeItemContent(const DeltaItem& item, std::string_view base, const Reader& read, std::span<char> out,
                           const Progress& progress) {
  // `refuse` always throws, so each call ends the function, reporting the byte count that would
  // have been made.
  const auto refuse = [&](uint64_t made) {
    throw InstallFailure::invalid(contract::kInvalidDeltaMessage)
        .withDetail(item.path + " has " + std::to_string(made) + " bytes, not the declared " + std::to_string(item.size));
  };
  if (out.size() != item.size) refuse(out.size());
  uint64_t made = 0;
  if (item.source == Source::kPatched && item.patch == PatchMethod::kSuffix) {
    uint64_t reported = 0;
    applySuffixPatch(base, read, item.size, [&](const char* data, size_t size) {
      // Checked before copying: with `out` at 100 bytes and `made` at 90, a 20-byte chunk is
      // refused as 110. The subtraction cannot wrap because `made` never exceeds `out.size()`.
      if (size > out.size() - made) refuse(made + size);
      std::memcpy(out.data() + made, data, size);
      made += size;
      // Reports only once another kProgressBytes have arrived since the last report.
      if (progress && made - reported >= kProgressBytes) {
        reported = made;
        progress(made);
      }
    });
  } else if (item.source == Source::kPatched && item.patch == PatchMethod::kSliced) {
    made = applySlicedPatch(base, read, out, progress);
  } else {
    made = decodeFrameInto(read, item.source == Source::kPatched ? base : std::string_view(), out, progress);
  }
  // Catches payloads that end early, such as a suffix patch stopping at 90 of 100 bytes.
  if (made != item.size) refuse(made);
  return made;
}

}  // namespace mirelo::delta
