// Mapped files on a real file: what is written through a mapping reaches the file even after
// its pages were dropped, and a file cut short under a mapping is reported, not fatal.

#include "platform/mapped_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "testing/test_support.h"

namespace mirelo {
namespace {

constexpr size_t kSize = (size_t{3} << 20) + 123;

UniqueFd createFile(const testing::TempDir& dir, const std::string& name) {
  UniqueFd fd = fs::tryCreateFileAt(UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).get(), name, 0600);
  EXPECT_TRUE(fd) << name;
  return fd;
}

TEST(MappedFile, WritesReachTheFileAfterThePagesAreReleased) {
  testing::TempDir dir;
  const UniqueFd fd = createFile(dir, "out");
  ASSERT_EQ(fs::setSize(fd.get(), kSize), 0);
  {
    const MappedFile out(fd.get(), kSize, MappedFile::Access::kWrite);
    ASSERT_EQ(out.size(), kSize);
    for (size_t i = 0; i < kSize; ++i) out.data()[i] = static_cast<char>('a' + i % 26);
    out.releasePages();
    // Read back through the mapping after the release, and through the file.
    EXPECT_EQ(out.data()[kSize - 1], static_cast<char>('a' + (kSize - 1) % 26));
    EXPECT_FALSE(out.damaged());
  }
  const std::string content = testing::readFile(dir.path() / "out");
  ASSERT_EQ(content.size(), kSize);
  for (size_t i = 0; i < kSize; i += 4093) ASSERT_EQ(content[i], static_cast<char>('a' + i % 26)) << i;

  const MappedFile in(fd.get(), kSize, MappedFile::Access::kRead);
  EXPECT_EQ(in.view(), content);
  in.releasePages();
  EXPECT_EQ(in.view(), content);
  // Nothing to map for an empty file.
  EXPECT_EQ(MappedFile(fd.get(), 0, MappedFile::Access::kRead).size(), 0u);
}

// Another process of the user may cut a mapped file short: the pages past its new end read
// as zeros, a write there is lost, and the mapping says so; the process goes on.
TEST(MappedFile, AFileCutShortUnderAMappingIsReportedNotFatal) {
  testing::TempDir dir;
  const UniqueFd fd = createFile(dir, "cut");
  ASSERT_EQ(fs::setSize(fd.get(), kSize), 0);
  ASSERT_EQ(fs::writeAll(fd.get(), std::string(kSize, 'x')), 0);
  for (const MappedFile::Access access : {MappedFile::Access::kRead, MappedFile::Access::kWrite}) {
    SCOPED_TRACE(access == MappedFile::Access::kRead ? "read" : "write");
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kSize)), 0);
    const MappedFile mapped(fd.get(), kSize, access);
    const MappedFile other(fd.get(), 4096, MappedFile::Access::kRead);
    ASSERT_EQ(::ftruncate(fd.get(), 8192), 0);
    EXPECT_EQ(mapped.data()[100], 'x');
    EXPECT_FALSE(mapped.damaged());
    const volatile char* far = mapped.data() + (size_t{2} << 20);
    EXPECT_EQ(*far, 0);
    if (access == MappedFile::Access::kWrite) mapped.data()[(size_t{2} << 20) + 7] = 'w';
    EXPECT_TRUE(mapped.damaged());
    EXPECT_FALSE(other.damaged()) << "only the mapping that was hit";
  }
}

}  // namespace
}  // namespace mirelo
