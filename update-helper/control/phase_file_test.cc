#include "update-helper/control/phase_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;

// The forgiving reader that a session polls takes everything it cannot read as no phase; the
// strict one that going back asks takes only an absent file so, and throws the rest.
TEST(PhaseFile, OnlyAnAbsentFileIsNoPhaseToTheStrictReader) {
  testing::TempDir dir;
  const std::string path = (dir / "phase").string();
  EXPECT_EQ(phaseIn(path), std::nullopt);
  EXPECT_EQ(presentPhaseIn(path), std::nullopt);

  const struct {
    const char* text;
    Phase phase;
  } words[] = {{"complete", Phase::kComplete}, {"installing", Phase::kInstalling}, {"cancel", Phase::kCancel},
               {"expired", Phase::kOther},     {"complete\n", Phase::kOther},       {"", Phase::kOther}};
  for (const auto& word : words) {
    SCOPED_TRACE(word.text);
    testing::writeFile(path, word.text);
    EXPECT_EQ(phaseIn(path), word.phase);
    EXPECT_EQ(presentPhaseIn(path), word.phase);
  }

  // A folder where the file should be: nothing to the forgiving reader, a failure with its
  // errno to the strict one.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(phaseIn(path), std::nullopt);
  try {
    presentPhaseIn(path);
    ADD_FAILURE() << "a folder read as a phase";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EISDIR) << error.what();
  }
}

}  // namespace
}  // namespace mirelo
