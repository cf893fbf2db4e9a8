// Copying a file's content into a new file: the copy is exact, takes only the size asked
// for, and a source that ends early is an error, not a short copy.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/file_clone.h"
#include "platform/unique_fd.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

TEST(FileClone, CopiesExactlyTheSizeAskedForAndRefusesAShortSource) {
  testing::TempDir dir;
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  testing::writeFile(dir / "source", content);
  const UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source);

  struct Case {
    const char* name;
    uint64_t size;
  };
  for (const Case& c : {Case{"the whole file", content.size()}, Case{"a part", 1000}, Case{"nothing", 0}}) {
    SCOPED_TRACE(c.name);
    const std::string target = (dir / (std::string("copy-") + c.name)).string();
    const UniqueFd copy(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(copy);
    fs::copyFileContent(source.get(), copy.get(), c.size);
    EXPECT_EQ(testing::readFile(target), content.substr(0, c.size));
  }

  const UniqueFd copy(::open((dir / "short").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  try {
    fs::copyFileContent(source.get(), copy.get(), content.size() + 1);
    ADD_FAILURE() << "copied past the end";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENODATA);
  }
}

}  // namespace
}  // namespace mirelo
