/*
 * Moves a verified candidate bundle to the fixed parked name inside its staging folder and back,
 * tying the parked folder to its record by inode: park returns the inode it saw, and unpark
 * refuses any folder whose inode differs.
 */
#include "update-helper/install/prepared_candidate.h"

#include <system_error>

#include "contract/failure_reasons.h"
#include "platform/fs.h"
#include "update-helper/common/install_failure.h"

namespace mirelo {

std::filesystem::path PreparedCandidate::unpark(const std::filesystem::path& stagingFolder) const {
  const std::filesystem::path parked = stagingFolder / kParkedName;
  const std::filesystem::path destination = stagingFolder / bundle;
  struct stat status {};
  try {
    status = fs::lstatPath(parked.string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kPreparedChangedMessage).because(error);
  }
  // Only a folder carrying the recorded inode is accepted; each failure throws before the rename,
  // so nothing moves.
  if (!S_ISDIR(status.st_mode)) {
    throw InstallFailure::invalid(contract::kPreparedChangedMessage).withDetail(parked.string() + " is not a folder");
  }
  if (static_cast<uint64_t>(status.st_ino) != candidateInode) {
    throw InstallFailure::invalid(contract::kPreparedChangedMessage)
        .withDetail(parked.string() + " has inode " + std::to_string(status.st_ino) + ", the record says " +
                    std::to_string(candidateInode));
  }
  try {
    // Never replaces: an existing <staging>/<bundle> makes the rename fail rather than be
    // overwritten.
    fs::renameNoReplace(parked.string(), destination.string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kPreparedChangedMessage).because(error);
  }
  return destination;
}

uint64_t park(const std::filesystem::path& candidate, const std::filesystem::path& staging) {
  struct stat status {};
  try {
    // The inode is read before the rename; a rename keeps it, so this is the parked folder's inode
    // that unpark checks later.
    status = fs::lstatPath(candidate.string());
    fs::renameNoReplace(candidate.string(), (staging / PreparedCandidate::kParkedName).string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotParkMessage).because(error);
  }
  return status.st_ino;
}

}  // namespace mirelo
