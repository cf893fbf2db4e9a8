#include "update-format/delta/item_content.h"

#include <string>

#include "contract/failure_reasons.h"
#include "platform/install_failure.h"
#include "update-format/delta/suffix_patch.h"

namespace mirelo::delta {

uint64_t decodeItemContent(const DeltaItem& item, std::string_view base, const Reader& read, const Sink& sink) {
  uint64_t made = 0;
  const Sink counted = [&](const char* data, size_t size) {
    sink(data, size);
    made += size;
  };
  if (item.source == Source::kPatched && item.patch == PatchMethod::kSuffix) {
    applySuffixPatch(base, read, item.size, counted);
  } else {
    decodeFrame(read, item.source == Source::kPatched ? base : std::string_view(), item.size, counted);
  }
  if (made != item.size) {
    throw InstallFailure::invalid(contract::kInvalidDeltaMessage)
        .withDetail(item.path + " has " + std::to_string(made) + " bytes, not the declared " + std::to_string(item.size));
  }
  return made;
}

}  // namespace mirelo::delta
