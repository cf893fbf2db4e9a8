/*
 * Turns failures of the platform file-system calls into install failures with fixed messages,
 * keeping each system error as their cause. Flushing a file and flushing a volume differ only in
 * whether a final link is followed. The two volume checks each start from one inspection of the
 * volume, and requireSpace leaves the arithmetic to requireRoom and adds the path to its detail.
 */
#include "update-helper/install/volume.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "contract/failure_reasons.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "update-helper/common/install_failure.h"

namespace mirelo::install {

void syncFile(const std::string& path) {
  UniqueFd fd;
  try {
    // A link at `path` fails here as "Cannot open update file" instead of having its target
    // flushed.
    fd = fs::openNoFollow(path);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotOpenFileMessage).because(error);
  }
  try {
    fs::flushFile(fd.get(), path);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotFlushFileMessage).because(error);
  }
}

void syncVolume(const std::string& path) {
  // The path only selects the volume, so a link to a file on it is followed.
  UniqueFd fd;
  try {
    fd = fs::openFollowing(path);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotOpenVolumeMessage).because(error);
  }
  try {
    fs::flushVolume(fd.get(), path);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotFlushVolumeMessage).because(error);
  }
}

void requireAPFS(const std::filesystem::path& path) {
  fs::VolumeInfo volume;
  try {
    volume = fs::inspectVolume(path.string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotInspectVolumeMessage).because(error);
  }
  // Only the file-system type counts; no flag of the volume is examined.
  if (!fs::isAtomicExchangeVolume(volume.type)) {
    // Room for "0x", up to sixteen hex digits of a 64-bit type and the terminator.
    char type[32];
    std::snprintf(type, sizeof type, "0x%llx", static_cast<unsigned long long>(volume.type));
    throw InstallFailure::invalid(contract::kNotLocalVolumeMessage)
        .withDetail(path.string() + " is on a file system of type " + type +
                    ", which cannot exchange two entries atomically");
  }
}

void requireSpace(const std::filesystem::path& on, uint64_t bytes) {
  fs::VolumeInfo volume;
  try {
    volume = fs::inspectVolume(on.string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotInspectVolumeMessage).because(error);
  }
  try {
    requireRoom(volume.blocksAvailable, volume.blockSize, bytes);
  } catch (InstallFailure& failure) {
    // The failure keeps its kind; only its detail grows, so that it names the path whose volume
    // was measured.
    throw std::move(failure).withDetail(failure.detail() + " on the volume of " + on.string());
  }
}

void requireRoom(uint64_t blocksAvailable, uint64_t blockSize, uint64_t bytes) {
  uint64_t available = 0;
  // A product above 2^64 − 1 bytes exceeds any `needed` that fits in 64 bits: 2^33 blocks of 2^32
  // bytes are 2^65 bytes, so this returns.
  if (__builtin_mul_overflow(blocksAvailable, blockSize, &available)) return;
  uint64_t needed = 0;
  // With 1000 bytes, `needed` is 1000 + 2^30 = 1073742824; a sum that overflows can never be met,
  // because `available` is at most 2^64 − 1.
  if (__builtin_add_overflow(bytes, kSpaceReserve, &needed) || available < needed) {
    throw InstallFailure::noSpace().withDetail(std::to_string(bytes) + " bytes needed and a reserve of " +
                                               std::to_string(kSpaceReserve) + ", " + std::to_string(available) +
                                               " bytes available");
  }
}

}  // namespace mirelo::install
