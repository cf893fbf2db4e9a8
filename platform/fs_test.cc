/*
 * Exercises the file-system helpers of platform/fs against real files: detecting writers of a
 * file, removing a tree without following links or crossing volumes, walking a tree, writing a
 * file atomically, renaming without replacing or by exchange, inspecting volumes, and reading
 * files with size limits. The helpers errnoOf and whatOf turn a thrown std::system_error into its
 * errno or its text, so that table-driven cases can compare failures directly. TreeTest builds a
 * tree whose links point outside it, so each removal or walk can check that nothing outside was
 * touched. Tests that need root, a tmpfs mount or an unprivileged user skip themselves when that
 * is unavailable.
 */
#include "platform/fs.h"
#include "platform/tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "testing/unprivileged_user.h"

namespace mirelo::fs {
namespace {

using ::mirelo::testing::Immutable;
using ::mirelo::testing::namesIn;
using ::mirelo::testing::readFile;
using ::mirelo::testing::runShell;
using ::mirelo::testing::TempDir;
using ::mirelo::testing::writeFile;
namespace stdfs = std::filesystem;

// Returns the errno of a std::system_error thrown by `operation`, or 0 when nothing is thrown; it
// also fails the test if the code is not in the generic category, so a matching number in another
// category does not pass. Exceptions of other types are not caught.
int errnoOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().category(), std::generic_category());
    return error.code().value();
  }
  return 0;
}

// What a failed call's error says: "<call> <path>: <errno text>".
std::string whatOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::system_error& error) {
    return error.what();
  }
  // Nothing was thrown: an empty text, in which a later search for a file name finds nothing, so a
  // call that should have failed fails the test.
  return "";
}

// Uses lstat, so for a link this is the link's own device and inode, not its target's; the result
// is in (device, inode) order.
FileIdentity identityOf(const stdfs::path& path) {
  const struct stat status = lstatPath(path.string());
  return {status.st_dev, status.st_ino};
}

// A tree with a bit of everything: hidden entries, nested and read-only folders, a link to
// a folder outside the tree and a link to a file outside it.
class TreeTest : public ::testing::Test {
 protected:
  // Everything lives under the temporary folder dir_: the tree at root_ and a sibling outside_
  // that only links reach, so any removal or walk that followed a link would touch
  // outside_/keep/precious.
  void SetUp() override {
    root_ = dir_ / "tree";
    outside_ = dir_ / "outside";
    stdfs::create_directories(root_ / "a" / "b");
    stdfs::create_directories(root_ / ".hidden");
    stdfs::create_directories(outside_ / "keep");
    writeFile(outside_ / "keep" / "precious", "keep me");
    writeFile(root_ / "a" / "b" / "file", "x");
    writeFile(root_ / ".hidden" / ".dotfile", "y");
    writeFile(root_ / "top", "z");
    // One link to a folder and one to a file, both outside the tree; later tests check that
    // neither target is entered, removed or changed.
    stdfs::create_directory_symlink(outside_ / "keep", root_ / "a" / "link-to-folder");
    stdfs::create_symlink(outside_ / "keep" / "precious", root_ / "link-to-file");
    ::chmod((root_ / "a" / "b").c_str(), 0500);
  }

  TempDir dir_;
  stdfs::path root_;
  stdfs::path outside_;
};

// A file is seen as open for writing while a descriptor or a shared mapping of another
// process, or of this one, was opened for writing, and no longer once every one is gone; a
// read-only opening does not count, and an opening for writing that comes while the lease
// is held waits for it and is not lost.
TEST(OpenForWriting, SeesDescriptorsAndSharedMappingsOpenedForWriting) {
  TempDir dir;
  const stdfs::path file = dir.path() / "program";
  writeFile(file, std::string(8192, 'p'));
  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // Takes a fresh lstat of the file on each call, so the status passed always matches what is
  // currently at the name "program" in the folder.
  const auto state = [&] { return openForWriting(folder.get(), "program", lstatPath(file.string())); };

  EXPECT_EQ(state(), OpenForWriting::kNo);
  {
    const UniqueFd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // A descriptor opened read-only does not count as a writer.
    EXPECT_EQ(state(), OpenForWriting::kNo);
  }
  {
    const UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(state(), OpenForWriting::kYes);
  }
  EXPECT_EQ(state(), OpenForWriting::kNo);
  // Kept outside the block so that the mapping outlives the descriptor it was made from.
  void* mapping = nullptr;
  {
    const UniqueFd writer(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    // A shared, writable mapping of a descriptor opened read-write; after the descriptor closes,
    // only the mapping still writes to the file.
    mapping = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0);
    ASSERT_NE(mapping, MAP_FAILED);
  }
  // The descriptor is closed; the mapping still writes to the file.
  EXPECT_EQ(state(), OpenForWriting::kYes);
  ::munmap(mapping, 8192);
  EXPECT_EQ(state(), OpenForWriting::kNo);

  // Another process holds it open for writing.
  testing::BackgroundProcess holder({"/bin/sh", "-c", "exec 3>>\"$0\"; exec sleep 30", file.string()});
  // The shell starts asynchronously, so the test polls until the writer is seen rather than
  // checking once.
  ASSERT_TRUE(testing::waitUntil([&] { return state() == OpenForWriting::kYes; }));
  holder.signal(SIGKILL);
  // Waiting after SIGKILL makes sure the process is gone and its descriptors are closed before the
  // next check.
  holder.wait();
  EXPECT_EQ(state(), OpenForWriting::kNo);

  // Something else at the name than the status that was seen.
  struct stat other = lstatPath(file.string());
  // With the inode changed, the status no longer describes what is at the name; openForWriting
  // must throw rather than answer about a different file.
  other.st_ino += 1;
  EXPECT_THROW(openForWriting(folder.get(), "program", other), std::system_error);
}

TEST_F(TreeTest, RemoveTreeRemovesEverythingAndNeverFollowsALink) {
  removeTree(root_.string());
  // symlink_status checks the root itself without following any link, so even a dangling leftover
  // would count as present.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_)));
  // The links inside the tree were removed as links: the file and folder they pointed to are still
  // there with their content.
  EXPECT_EQ(readFile(outside_ / "keep" / "precious"), "keep me");
  EXPECT_EQ(namesIn(outside_ / "keep"), std::vector<std::string>{"precious"});
}

TEST_F(TreeTest, RemoveTreeRefusesWhatItCannotProve) {
  struct Case {
    const char* name;
    std::function<stdfs::path()> prepare;
    std::optional<FileIdentity> expected;
    int error;
  };
  // The real identity of outside_, which is certainly not root_'s, so a removal that checks the
  // identity must refuse.
  const FileIdentity other{identityOf(outside_).device, identityOf(outside_).inode};
  const std::vector<Case> cases = {
      {"missing", [&] { return dir_ / "absent"; }, std::nullopt, ENOENT},
      {"link to the folder",
       [&] {
         // A link naming the tree must be refused with ENOTDIR rather than followed into root_.
         stdfs::create_directory_symlink(root_, dir_ / "link");
         return dir_ / "link";
       },
       std::nullopt, ENOTDIR},
      {"plain file", [&] { return root_ / "top"; }, std::nullopt, ENOTDIR},
      {"another identity", [&] { return root_; }, other, ESTALE},
      {"dot component", [&] { return root_ / "."; }, std::nullopt, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = c.prepare();
    // Each case is called twice, once for its errno and once for its text, and the text must
    // contain the last component of the path it refused.
    EXPECT_EQ(errnoOf([&] { removeTree(path.string(), c.expected); }), c.error);
    EXPECT_NE(whatOf([&] { removeTree(path.string(), c.expected); }).find(stdfs::path(path).filename().string()),
              std::string::npos);
    // After every refusal the tree and the outside file are intact, so each check happens before
    // anything is removed.
    EXPECT_EQ(readFile(root_ / "a" / "b" / "file"), "x");
    EXPECT_EQ(readFile(outside_ / "keep" / "precious"), "keep me");
  }
}

TEST_F(TreeTest, RemoveTreeWithMatchingIdentity) {
  // The identity given matches root_, so the removal goes ahead.
  removeTree(root_.string(), identityOf(root_));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_)));
}

TEST_F(TreeTest, RemoveTreeReportsTheFirstErrorAndRemovesTheRest) {
  Immutable immutable(root_ / "a" / "b" / "file");
  // Immutable applies chattr +i to the file; when that is impossible the test is skipped rather
  // than failing.
  if (!immutable.applied()) GTEST_SKIP() << "chattr +i is not supported here (needs root and ext4/xfs/btrfs)";
  // The reported error is the first failure, the unlinkat of the immutable file with EPERM;
  // removal went on after it instead of stopping.
  EXPECT_EQ(whatOf([&] { removeTree(root_.string()); }),
            "unlinkat " + (root_ / "a" / "b" / "file").string() + ": " + std::strerror(EPERM));
  // Only the immutable file and the folders that hold it remain.
  EXPECT_TRUE(stdfs::exists(root_ / "a" / "b" / "file"));
  // Everything that does not hold the immutable file is gone: top, link-to-file, .hidden and
  // a/link-to-folder.
  EXPECT_EQ(namesIn(root_), std::vector<std::string>{"a"});
  EXPECT_EQ(namesIn(root_ / "a"), std::vector<std::string>{"b"});
  EXPECT_EQ(readFile(outside_ / "keep" / "precious"), "keep me");
}

TEST_F(TreeTest, RemoveTreeStopsAtAMountPoint) {
  // A tmpfs of 1 MiB mounted at a/mounted, a different volume inside the tree.
  const ::mirelo::testing::TmpfsMount volume(root_ / "a" / "mounted", "1m");
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.error();
  const stdfs::path& mountPoint = volume.folder();
  writeFile(mountPoint / "other-volume", "keep me too");

  // Removal refuses to enter the mount point (openat fails with EXDEV) and reports that as its
  // error.
  EXPECT_EQ(whatOf([&] { removeTree(root_.string()); }), "openat " + mountPoint.string() + ": " + std::strerror(EXDEV));
  // The mounted volume is untouched; everything else that does not hold it is gone.
  EXPECT_EQ(readFile(mountPoint / "other-volume"), "keep me too");
  EXPECT_EQ(namesIn(root_), std::vector<std::string>{"a"});
  // a/b and the links are removed; only the mount point and the folder that holds it remain.
  EXPECT_EQ(namesIn(root_ / "a"), std::vector<std::string>{"mounted"});
  EXPECT_EQ(readFile(outside_ / "keep" / "precious"), "keep me");
}

// An archive can give its folders any mode. As an ordinary user (root would pass every
// permission check and hide the fault), whatever was extracted must still be removable,
// and a folder whose identity is wrong must not even get its mode changed.
TEST(RemoveTreeAsOwner, RemovesFoldersThatDenyTheirOwnerAccess) {
  std::string whyNot;
  // Either a user to run as, or why none is available, which becomes the skip message.
  std::optional<testing::UnprivilegedUser> user = testing::unprivilegedUser(&whyNot);
  if (!user) GTEST_SKIP() << whyNot;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The folder that holds the tree is the user's own, as the applications folder is.
  const stdfs::path root = dir / "applications" / "staging";
  // Each mode denies the owner at least one of read, write or search; each is given to both a
  // folder and its parent, and every file gets mode 0.
  const mode_t modes[] = {0000, 0100, 0200, 0300, 0400, 0500, 0600};
  for (mode_t mode : modes) {
    // The folder name uses the mode in decimal: 0500 gives "mode-320", and 0000 gives "mode-0".
    const stdfs::path folder = root / ("mode-" + std::to_string(mode)) / "inner";
    stdfs::create_directories(folder);
    writeFile(folder / "file", "x");
    ::chmod((folder / "file").c_str(), 0);
    ::chmod(folder.c_str(), mode);
    ::chmod(folder.parent_path().c_str(), mode);
  }
  ::chmod(root.c_str(), 0);
  // Hands dir/applications, the folder that holds the tree, to the user before removal runs as
  // that user.
  testing::giveTo(*user, root.parent_path());

  struct stat before {};
  ASSERT_EQ(::lstat(root.c_str(), &before), 0);
  // An identity on the same device whose inode is off by one, so it cannot be root's.
  const FileIdentity wrong{before.st_dev, before.st_ino + 1};
  // runAsUser returns what the lambda returns, here the errno of the removal as that user; ESTALE
  // is expected.
  EXPECT_EQ(testing::runAsUser(*user, [&] { return errnoOf([&] { removeTree(root.string(), wrong); }); }), ESTALE);
  struct stat after {};
  ASSERT_EQ(::lstat(root.c_str(), &after), 0);
  // Root was left at mode 0, and it must still be 0: a removal that changed modes before checking
  // the identity would show up here.
  EXPECT_EQ(after.st_mode & 07777, 0u) << "the mode was changed before the identity was checked";

  const FileIdentity right{before.st_dev, before.st_ino};
  // With the right identity, removal succeeds as the owner even though every folder denied that
  // owner some access.
  EXPECT_EQ(testing::runAsUser(*user, [&] { return errnoOf([&] { removeTree(root.string(), right); }); }), 0);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root)));
}

// Every item of the tree, as the walk reports it; the walk's errors pass through.
std::vector<WalkEntry> walkAll(const stdfs::path& root, bool skipUnreadableFolders = false) {
  std::vector<WalkEntry> items;
  // The walk starts from the opened root folder; each entry is copied into the result before the
  // next call to next(), which returns null at the end.
  TreeWalk walk(openFolder(root.string(), false), skipUnreadableFolders);
  while (const WalkEntry* entry = walk.next()) items.push_back(*entry);
  return items;
}

TEST_F(TreeTest, WalkReportsEveryItemOnceFolderFirstWithoutEnteringLinks) {
  std::vector<std::string> order;
  std::set<std::string> links;
  // Paths are relative to the root, such as "a/b/file".
  for (const WalkEntry& entry : walkAll(root_)) {
    order.push_back(entry.path);
    if (entry.isLink()) links.insert(entry.path);
  }
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // Sorted, so the comparison ignores order. The absence of anything under a/link-to-folder shows
  // the walk did not enter the link.
  EXPECT_EQ(sorted, (std::vector<std::string>{".hidden", ".hidden/.dotfile", "a", "a/b", "a/b/file",
                                              "a/link-to-folder", "link-to-file", "top"}));
  EXPECT_EQ(links, (std::set<std::string>{"a/link-to-folder", "link-to-file"}));
  // Index of a path in the order the walk reported it, used to check that each folder comes before
  // its contents.
  auto position = [&](const std::string& path) { return std::find(order.begin(), order.end(), path) - order.begin(); };
  EXPECT_LT(position("a"), position("a/b"));
  EXPECT_LT(position("a/b"), position("a/b/file"));
  EXPECT_LT(position(".hidden"), position(".hidden/.dotfile"));
}

TEST_F(TreeTest, WalkRefusesALinkAsItsRootAndAMissingRoot) {
  stdfs::create_directory_symlink(root_, dir_ / "link");
  // A link as the root is refused; only a nonzero errno is required, not which one.
  EXPECT_NE(errnoOf([&] { walkAll(dir_ / "link"); }), 0);
  EXPECT_EQ(errnoOf([&] { walkAll(dir_ / "absent"); }), ENOENT);
}

TEST_F(TreeTest, WalkSkipsOrStopsAtAFolderItCannotOpen) {
  // As root, a folder of mode 0 can still be opened, so no failure could be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root can open every folder, so none fails to open";
  ::chmod((root_ / "a").c_str(), 0);
  std::vector<std::string> seen;
  // With skipping on, "a" is still reported as an entry, but nothing inside it is, since it cannot
  // be opened.
  for (const WalkEntry& entry : walkAll(root_, true)) seen.push_back(entry.path);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "a"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "a/b"), seen.end());
  // Without skipping, the same unreadable folder ends the walk with EACCES.
  EXPECT_EQ(errnoOf([&] { walkAll(root_); }), EACCES);
  ::chmod((root_ / "a").c_str(), 0700);
}

TEST(WriteFileAtomically, ReplacesTheFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const stdfs::path file = dir / "failure.json";
  writeFileAtomically(file.string(), "first");
  writeFileAtomically(file.string(), "second, longer");
  EXPECT_EQ(readFile(file), "second, longer");
  // Only the destination remains in the folder: no temporary file is left over from either write.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"failure.json"});

  const mode_t old = ::umask(022);
  // With umask 022, an explicit mode of 0600 gives 0600, and the default gives 0644.
  writeFileAtomically((dir / "private").string(), "", 0600);
  writeFileAtomically((dir / "public").string(), "");
  ::umask(old);
  EXPECT_EQ(stdfs::status(dir / "private").permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(stdfs::status(dir / "public").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read | stdfs::perms::others_read);
}

TEST(WriteFileAtomically, AFailedRenameLeavesTheDestinationAndRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file.
  stdfs::create_directories(dir / "phase" / "inside");
  // The rename fails because a non-empty folder cannot be replaced by a file; the error is EISDIR.
  EXPECT_EQ(errnoOf([&] { writeFileAtomically((dir / "phase").string(), "installing"); }), EISDIR);
  // Neither a temporary file nor a change to the folder remains after the failed rename.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"phase"});
  EXPECT_EQ(namesIn(dir / "phase"), std::vector<std::string>{"inside"});
  // With the parent folder missing, the write fails before anything is created.
  EXPECT_EQ(errnoOf([&] { writeFileAtomically((dir / "absent" / "phase").string(), "x"); }), ENOENT);
}

// Where each way of failing leaves the destination, which step it reports, and that the
// error names the file or folder whose call failed.
TEST(WriteFileAtomically, EveryFailureNamesItsStepAndLeavesNoTemporaryFile) {
  using Step = AtomicWriteStep;
  TempDir dir;
  stdfs::create_directories(dir / "work" / "busy" / "inside");
  // "linked" is a link to "work", so a path through it reaches work/f.
  stdfs::create_directory_symlink(dir / "work", dir / "linked");
  struct Case {
    const char* name;
    stdfs::path path;
    Step step;
    int error;
    std::string names;  // what the error's text must hold
    bool written;       // whether the new file is in place afterwards
  };
  const Case cases[] = {
      {"folder missing", dir / "absent" / "f", Step::kWrite, ENOENT, "open " + (dir / "absent").string(), false},
      {"NUL byte", std::string((dir / "work").string() + std::string("/f\0g", 4)), Step::kWrite, EINVAL, "open ",
       false},
      {"destination a folder with content", dir / "work" / "busy", Step::kRename, EISDIR,
       " to " + (dir / "work" / "busy").string(), false},
      // The folder is flushed by its path, never through a final link: the file is in place.
      {"folder named through a link", dir / "linked" / "f", Step::kOpenFolder, ELOOP,
       "open " + (dir / "linked").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at kFlushFolder, a step that no case expects, so a failure that never set the step
    // cannot pass.
    Step failedStep = Step::kFlushFolder;
    // Options in order: the temporary-name prefix, the mode, a flag that makes the mode exact (as
    // TemporaryNameAndExactMode shows), and where to record the failed step.
    AtomicWriteOptions options{".pending-", 0600, true, &failedStep};
    try {
      writeFileAtomically(c.path.string(), "new", options);
      // Every case must throw; reaching this line is a failure.
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
      EXPECT_EQ(failedStep, c.step);
      EXPECT_EQ(error.code().value(), c.error);
      EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos) << error.what();
    }
    // Only the link case leaves work/f in place: the file was written and renamed through the
    // link, and only opening the folder to flush it failed. In the NUL case, f is absent, so the
    // path was not cut short at the NUL.
    EXPECT_EQ(stdfs::exists(dir / "work" / "f"), c.written);
    const std::vector<std::string> expected =
        c.written ? std::vector<std::string>{"busy", "f"} : std::vector<std::string>{"busy"};
    EXPECT_EQ(namesIn(dir / "work"), expected);
    // Clears work/f so that the next case starts from the same folder.
    stdfs::remove(dir / "work" / "f");
  }
}

TEST(WriteFileAtomically, TemporaryNameAndExactMode) {
  TempDir dir;
  // With umask 0277, a mode filtered by the umask keeps only the owner-read bit.
  const mode_t old = ::umask(0277);
  // The exact-mode flag is set, so 0600 survives the umask unchanged.
  writeFileAtomically((dir / "claim.json").string(), "{}", AtomicWriteOptions{".pending-", 0600, true});
  // Without the flag, the umask applies: 0600 & ~0277 gives 0400, as checked below.
  writeFileAtomically((dir / "filtered").string(), "", AtomicWriteOptions{"", 0600, false});
  ::umask(old);
  struct stat status {};
  ASSERT_EQ(::lstat((dir / "claim.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((dir / "filtered").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0400u);
  EXPECT_EQ(readFile(dir / "claim.json"), "{}");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"claim.json", "filtered"}));

  // A temporary file left by an earlier crash is never reused or replaced.
  writeFile(dir / ".pending-stale", "debris");
  // The write must choose a fresh temporary name rather than reuse or replace the stale
  // ".pending-stale".
  writeFileAtomically((dir / "claim.json").string(), "{\"a\":1}", AtomicWriteOptions{".pending-", 0600, true});
  EXPECT_EQ(readFile(dir / ".pending-stale"), "debris");
  EXPECT_EQ(readFile(dir / "claim.json"), "{\"a\":1}");
}

TEST(Rename, NoReplaceAndExchange) {
  TempDir dir;
  writeFile(dir / "a", "A");
  writeFile(dir / "b", "B");
  // The rename without replacing refuses an existing destination and leaves it unchanged.
  EXPECT_EQ(errnoOf([&] { renameNoReplace((dir / "a").string(), (dir / "b").string()); }), EEXIST);
  EXPECT_EQ(readFile(dir / "b"), "B");
  // The exchange swaps the two files atomically, so each name now holds the other's content.
  renameExchange((dir / "a").string(), (dir / "b").string());
  EXPECT_EQ(readFile(dir / "a"), "B");
  EXPECT_EQ(readFile(dir / "b"), "A");
  renameNoReplace((dir / "a").string(), (dir / "c").string());
  EXPECT_EQ(readFile(dir / "c"), "B");
  // An exchange needs both names to exist; with "a" gone it fails with ENOENT.
  EXPECT_EQ(errnoOf([&] { renameExchange((dir / "a").string(), (dir / "c").string()); }), ENOENT);
}

TEST(Volume, AcceptedTypesAreExactlyTheLocalExchangeCapableOnes) {
  struct Case {
    const char* name;
    int64_t type;
    bool accepted;
  };
  // Only the first five types are accepted; network, FUSE, overlay, FAT-family and pseudo file
  // systems are refused, as is a type of zero.
  const Case cases[] = {
      {"ext4", EXT4_SUPER_MAGIC, true},     {"xfs", XFS_SUPER_MAGIC, true},
      {"btrfs", BTRFS_SUPER_MAGIC, true},   {"f2fs", F2FS_SUPER_MAGIC, true},
      {"tmpfs", TMPFS_MAGIC, true},         {"nfs", NFS_SUPER_MAGIC, false},
      {"cifs", 0xFF534D42, false},          {"smb2", 0xFE534D42, false},
      {"fuse", FUSE_SUPER_MAGIC, false},    {"overlay", OVERLAYFS_SUPER_MAGIC, false},
      {"vfat", MSDOS_SUPER_MAGIC, false},   {"exfat", 0x2011BAB0, false},
      {"proc", PROC_SUPER_MAGIC, false},    {"ramfs", RAMFS_MAGIC, false},
      {"sysfs", SYSFS_MAGIC, false},        {"zero", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isAtomicExchangeVolume(c.type), c.accepted);
  }
}

TEST(Volume, InspectsARealVolume) {
  TempDir dir;
  const VolumeInfo volume = inspectVolume(dir.path().string());
  EXPECT_GT(volume.blockSize, 0u);
  EXPECT_GT(volume.blocksAvailable, 0u);
  // /proc reports its own file-system type, which shows the type is read from the volume itself.
  EXPECT_EQ(inspectVolume("/proc").type, PROC_SUPER_MAGIC);
  EXPECT_EQ(errnoOf([&] { inspectVolume((dir / "absent").string()); }), ENOENT);
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  flushVolume(fd.get(), dir.path().string());
  // Flushing needs a valid descriptor; -1 gives EBADF.
  EXPECT_EQ(errnoOf([] { flushVolume(-1, "nothing"); }), EBADF);
}

TEST(OpenNoFollow, RefusesAFinalLink) {
  TempDir dir;
  writeFile(dir / "file", "x");
  stdfs::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(openNoFollow((dir / "file").string()).valid());
  // The last component being a link is refused with ELOOP.
  EXPECT_EQ(errnoOf([&] { openNoFollow((dir / "link").string()); }), ELOOP);
  // A path holding a NUL byte is refused with EINVAL rather than cut at the NUL.
  EXPECT_EQ(errnoOf([&] { openNoFollow(std::string("a\0b", 3)); }), EINVAL);
}

TEST(ReadSmallFile, ReadsOnlyASmallRegularFileItself) {
  TempDir dir;
  writeFile(dir / "record", "{\"a\":1}");
  writeFile(dir / "empty", "");
  writeFile(dir / "large", std::string(101, 'x'));
  writeFile(dir / "exact", std::string(100, 'x'));
  stdfs::create_symlink(dir / "record", dir / "link");
  stdfs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    stdfs::path path;
    int error;
    std::string content;
  };
  // The limit is 100 bytes throughout: exactly 100 is read, and 101 gives EFBIG.
  const Case cases[] = {
      {"record", dir / "record", 0, "{\"a\":1}"},
      {"empty", dir / "empty", 0, ""},
      {"exactly the limit", dir / "exact", 0, std::string(100, 'x')},
      {"one byte too many", dir / "large", EFBIG, ""},
      {"link", dir / "link", ELOOP, ""},
      {"folder", dir / "folder", EINVAL, ""},
      {"named pipe, never opened", dir / "pipe", EINVAL, ""},
      {"missing", dir / "missing", ENOENT, ""},
      {"NUL byte", std::string((dir / "record").string() + std::string("\0x", 2)), EINVAL, ""},
  };
  // The same folder serves readSmallFileAt for each case.
  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    EXPECT_EQ(errnoOf([&] { content = readSmallFile(c.path.string(), 100); }), c.error);
    // On failure the content stays empty: nothing partial is returned.
    EXPECT_EQ(content, c.content);
    // The same through the folder.
    if (c.path.parent_path() != dir.path()) continue;
    content.clear();
    EXPECT_EQ(errnoOf([&] { content = readSmallFileAt(folder.get(), c.path.filename().string(), 100); }), c.error);
    EXPECT_EQ(content, c.content);
  }
}

TEST(ReadAtMost, FollowsLinksStopsPastTheLimitAndEndsAtAnEmptyPipeOnlyWhenAsked) {
  TempDir dir;
  writeFile(dir / "phase", "complete");
  writeFile(dir / "long", std::string(200000, 'x'));
  stdfs::create_symlink(dir / "phase", dir / "link");
  EXPECT_EQ(readAtMost((dir / "phase").string(), 64, false), "complete");
  EXPECT_EQ(readAtMost((dir / "link").string(), 64, false), "complete");
  // Past the limit the text is longer than the limit, and the rest is not read.
  const std::string cut = readAtMost((dir / "long").string(), 64, false);
  EXPECT_GT(cut.size(), 64u);
  EXPECT_LT(cut.size(), 200000u);
  EXPECT_EQ(errnoOf([&] { readAtMost((dir / "missing").string(), 64, false); }), ENOENT);

  // A named pipe whose writer has written nothing yet.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The reader is opened first, without blocking, because opening a FIFO write-only without
  // blocking fails when it has no reader.
  const UniqueFd reader(::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const UniqueFd writer(::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  // The writer held here keeps the pipe open with no data. When asked, an empty pipe ends the read
  // with an empty text; otherwise the read fails with EAGAIN.
  EXPECT_EQ(readAtMost((dir / "pipe").string(), 64, true), "");
  EXPECT_EQ(errnoOf([&] { readAtMost((dir / "pipe").string(), 64, false); }), EAGAIN);
}

TEST(ReadSmallFile, AFileThatGrowsPastTheLimitIsRefused) {
  TempDir dir;
  // /proc files report size 0 to lstat and then deliver more than the limit.
  EXPECT_EQ(errnoOf([] { readSmallFile("/proc/self/maps", 8); }), EFBIG);
  // With a limit of 1 << 20 (1048576 bytes), the same file is read in full.
  EXPECT_NE(readSmallFile("/proc/self/maps", 1 << 20), "");
}

}  // namespace
}  // namespace mirelo::fs
