#include "contract/text_table.h"

#include <gtest/gtest.h>

#include "contract/work_directory.h"

namespace mirelo::contract {
namespace {

// One table gives both directions, compared byte for byte; what the table lacks reads as
// nothing one way and as the caller's fallback the other.
TEST(TextTable, OneTableReadsBothWays) {
  for (const TextEntry<Phase>& entry : kPhaseWords) {
    EXPECT_EQ(valueOf(kPhaseWords, entry.text), entry.value);
    EXPECT_EQ(textOf(kPhaseWords, entry.value), entry.text);
  }
  EXPECT_EQ(valueOf(kPhaseWords, "installing"), Phase::kInstalling);
  EXPECT_EQ(valueOf(kPhaseWords, "complete"), Phase::kComplete);
  EXPECT_EQ(valueOf(kPhaseWords, "cancel"), Phase::kCancel);
  for (const char* other : {"expired", "complete\n", " complete", "Complete", "", "cancelled", "install"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(valueOf(kPhaseWords, other), std::nullopt);
  }
  EXPECT_EQ(textOf(kPhaseWords, Phase::kOther, "other"), "other");
  EXPECT_EQ(textOf(kPhaseWords, Phase::kOther), "");
  static_assert(valueOf(kPhaseWords, "cancel") == Phase::kCancel);
}

}  // namespace
}  // namespace mirelo::contract
