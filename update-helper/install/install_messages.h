#pragma once

// The fixed messages that more than one file of the install engine throws. The desktop
// application reads them back, so each text is written once, here; a message that only one
// file throws stays in that file. The staging folder, which the engine builds on, owns the
// text that both throw when a folder is not the one recorded
// (UpdateStaging::kIdentityChangedMessage).

namespace mirelo::install {

// The prepared candidate's signature no longer satisfies the installed application's
// requirement, or its code-directory hash differs from the recorded one.
inline constexpr char kSignatureChangedMessage[] = "Prepared update signature changed";
// The code-directory hash of a bundle cannot be read.
inline constexpr char kCannotReadSignatureMessage[] = "Cannot read update signature";
// A file or folder of the update cannot be opened, or cannot be flushed.
inline constexpr char kCannotOpenFileMessage[] = "Cannot open update file";
inline constexpr char kCannotFlushFileMessage[] = "Cannot flush update file";
// A flush of the whole volume failed.
inline constexpr char kCannotFlushVolumeMessage[] = "Cannot durably flush update";
// The archive's listing or its extraction does not add up (archive_inspection, extraction).
inline constexpr char kInvalidArchiveMessage[] = "Invalid update archive";
// An entry of the archive is not allowed, or is not what the listing said (archive_inspection,
// extraction).
inline constexpr char kUnsafeEntryMessage[] = "Unsafe archive entry";
// The candidate's identifier or version is not the expected one (identity, extraction).
inline constexpr char kIdentityMismatchMessage[] = "Update identity mismatch";
// The parked candidate is missing or replaced, or its inventory digest differs
// (prepared_candidate, atomic_install).
inline constexpr char kPreparedChangedMessage[] = "Prepared update changed";
// The desktop application, or a program of the version that would be taken out, still runs
// (atomic_install, and the session's and --roll-back's own checks before an exchange).
inline constexpr char kStillRunningMessage[] = "Application is still running";

}  // namespace mirelo::install
