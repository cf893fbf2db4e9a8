#pragma once

// The reasons a failure carries: the fixed message of each of the helper's own rejections,
// which "failure.json" holds as "reason", and its code, an identifier that failure.json holds
// as "code" and the event log as "kind". The desktop application tells failures apart by
// the code, so each message and code is written once, here. Two are the base library's
// (platform/install_failure.h: kNoSpaceMessage and kCancelledMessage); an error of the
// system becomes kNativeErrorPrefix and its code.

#include <string_view>

#include "platform/install_failure.h"

namespace mirelo::contract {

// "native-error-<code>": an error of the system with its errno, a JSON document that is not
// one (3840), or an error with no code (-1).
inline constexpr char kNativeErrorPrefix[] = "native-error-";

// The requests and the session's records.
inline constexpr char kInvalidRequestMessage[] = "Invalid update request";
inline constexpr char kUnreadableRecordMessage[] = "Unreadable update record";
inline constexpr char kCannotRecordMessage[] = "Cannot record prepared update";

// The staging folder.
inline constexpr char kUnexpectedFolderMessage[] = "Unexpected update folder";
inline constexpr char kCannotInspectFolderMessage[] = "Cannot inspect update folder";
inline constexpr char kCannotRemoveFolderMessage[] = "Cannot remove update folder";
// A folder is not the one recorded (its identity, owner or mode changed).
inline constexpr char kIdentityChangedMessage[] = "Update folder identity changed";
inline constexpr char kFolderNotWritableMessage[] = "Update folder is not writable";
// A folder that holds or may hold the previous version stays until the new version confirms
// its start.
inline constexpr char kStartNotConfirmedMessage[] = "Update start not confirmed";

// The volume.
inline constexpr char kCannotOpenVolumeMessage[] = "Cannot open update volume";
inline constexpr char kCannotInspectVolumeMessage[] = "Cannot inspect update volume";
inline constexpr char kNotLocalVolumeMessage[] = "Atomic updates require a local APFS volume";

// The archive: its listing, its paths and links, its tools.
inline constexpr char kInvalidArchiveMessage[] = "Invalid update archive";
inline constexpr char kUnsafeEntryMessage[] = "Unsafe archive entry";
inline constexpr char kNotOneApplicationMessage[] = "Archive must contain one application";
inline constexpr char kCannotInspectLinkMessage[] = "Cannot inspect archive link";
inline constexpr char kAmbiguousLinkMessage[] = "Ambiguous archive link name";
inline constexpr char kDuplicateLinkMessage[] = "Duplicate archive link";
inline constexpr char kUnsafePathMessage[] = "Unsafe archive path";
inline constexpr char kUnsafeLinkMessage[] = "Unsafe archive link";
inline constexpr char kLinkEscapesMessage[] = "Archive link escapes bundle";
inline constexpr char kEscapesMessage[] = "Archive escapes bundle";
// A child tool of the preparation failed.
inline constexpr char kPreparationFailedMessage[] = "Update preparation failed";

// The candidate: its files, identity, signature and inventory.
inline constexpr char kCannotOpenFileMessage[] = "Cannot open update file";
inline constexpr char kCannotFlushFileMessage[] = "Cannot flush update file";
inline constexpr char kCannotFlushVolumeMessage[] = "Cannot durably flush update";
inline constexpr char kIdentityMismatchMessage[] = "Update identity mismatch";
// The candidate's version is not above the installed application's: versions only go up.
inline constexpr char kNotNewerMessage[] = "Update is not newer than the installed version";
inline constexpr char kCannotVerifyInstalledMessage[] = "Cannot verify installed application identity";
inline constexpr char kSignatureMismatchMessage[] = "Update signature mismatch";
inline constexpr char kCannotReadSignatureMessage[] = "Cannot read update signature";
inline constexpr char kCannotInspectUpdateMessage[] = "Cannot inspect update";
inline constexpr char kUnexpectedEntryMessage[] = "Unexpected update entry";

// A prepared candidate: parked, then adopted.
inline constexpr char kCannotParkMessage[] = "Cannot park prepared update";
// The parked candidate is missing or replaced, or its inventory digest differs.
inline constexpr char kPreparedChangedMessage[] = "Prepared update changed";
// Its signature no longer satisfies the installed application's requirement, or its
// code-directory hash differs from the recorded one.
inline constexpr char kSignatureChangedMessage[] = "Prepared update signature changed";
inline constexpr char kPreparedMismatchMessage[] = "Prepared update does not match";

// A delta.
inline constexpr char kInvalidDeltaMessage[] = "Invalid update delta";
inline constexpr char kOtherDeltaBaseMessage[] = "Delta base is not the installed application";
inline constexpr char kDeltaTargetMismatchMessage[] = "Delta target mismatch";

// The exchange, the relaunch and putting the previous version back.
// The desktop application, or a program of the version that would be taken out, still runs.
inline constexpr char kStillRunningMessage[] = "Application is still running";
inline constexpr char kReplacementFailedMessage[] = "Atomic replacement failed";
inline constexpr char kPreviousChangedMessage[] = "Previous version changed";
inline constexpr char kDidNotStartMessage[] = "Updated application did not start";
// The installed application is no longer the version that the session which kept the
// previous version installed: something else was installed since.
inline constexpr char kInstalledChangedMessage[] = "Installed version changed";

// Every fixed reason and its code: the message by the event log's kind rule (lower case,
// every character but an ASCII letter or digit made a "-"), so that a failure's code in
// failure.json is its kind in the event log. The codes are the interface: they stay as they
// are whatever becomes of a message. "native-error-<code>" is its own code.
struct ReasonCode {
  std::string_view message;
  std::string_view code;
};
inline constexpr ReasonCode kReasonCodes[] = {
    {mirelo::kNoSpaceMessage, "not-enough-disk-space"},
    {mirelo::kCancelledMessage, "update-preparation-was-cancelled"},
    {kInvalidRequestMessage, "invalid-update-request"},
    {kUnreadableRecordMessage, "unreadable-update-record"},
    {kCannotRecordMessage, "cannot-record-prepared-update"},
    {kUnexpectedFolderMessage, "unexpected-update-folder"},
    {kCannotInspectFolderMessage, "cannot-inspect-update-folder"},
    {kCannotRemoveFolderMessage, "cannot-remove-update-folder"},
    {kIdentityChangedMessage, "update-folder-identity-changed"},
    {kFolderNotWritableMessage, "update-folder-is-not-writable"},
    {kStartNotConfirmedMessage, "update-start-not-confirmed"},
    {kCannotOpenVolumeMessage, "cannot-open-update-volume"},
    {kCannotInspectVolumeMessage, "cannot-inspect-update-volume"},
    {kNotLocalVolumeMessage, "atomic-updates-require-a-local-apfs-volume"},
    {kInvalidArchiveMessage, "invalid-update-archive"},
    {kUnsafeEntryMessage, "unsafe-archive-entry"},
    {kNotOneApplicationMessage, "archive-must-contain-one-application"},
    {kCannotInspectLinkMessage, "cannot-inspect-archive-link"},
    {kAmbiguousLinkMessage, "ambiguous-archive-link-name"},
    {kDuplicateLinkMessage, "duplicate-archive-link"},
    {kUnsafePathMessage, "unsafe-archive-path"},
    {kUnsafeLinkMessage, "unsafe-archive-link"},
    {kLinkEscapesMessage, "archive-link-escapes-bundle"},
    {kEscapesMessage, "archive-escapes-bundle"},
    {kPreparationFailedMessage, "update-preparation-failed"},
    {kCannotOpenFileMessage, "cannot-open-update-file"},
    {kCannotFlushFileMessage, "cannot-flush-update-file"},
    {kCannotFlushVolumeMessage, "cannot-durably-flush-update"},
    {kIdentityMismatchMessage, "update-identity-mismatch"},
    {kNotNewerMessage, "update-is-not-newer-than-the-installed-version"},
    {kCannotVerifyInstalledMessage, "cannot-verify-installed-application-identity"},
    {kSignatureMismatchMessage, "update-signature-mismatch"},
    {kCannotReadSignatureMessage, "cannot-read-update-signature"},
    {kCannotInspectUpdateMessage, "cannot-inspect-update"},
    {kUnexpectedEntryMessage, "unexpected-update-entry"},
    {kCannotParkMessage, "cannot-park-prepared-update"},
    {kPreparedChangedMessage, "prepared-update-changed"},
    {kSignatureChangedMessage, "prepared-update-signature-changed"},
    {kPreparedMismatchMessage, "prepared-update-does-not-match"},
    {kInvalidDeltaMessage, "invalid-update-delta"},
    {kOtherDeltaBaseMessage, "delta-base-is-not-the-installed-application"},
    {kDeltaTargetMismatchMessage, "delta-target-mismatch"},
    {kStillRunningMessage, "application-is-still-running"},
    {kReplacementFailedMessage, "atomic-replacement-failed"},
    {kPreviousChangedMessage, "previous-version-changed"},
    {kDidNotStartMessage, "updated-application-did-not-start"},
    {kInstalledChangedMessage, "installed-version-changed"},
};

// The code of a reason that failure.json recorded without one: the table's, the reason itself
// for "native-error-<code>", and empty for a text that is neither.
constexpr std::string_view reasonCode(std::string_view reason) {
  for (const ReasonCode& entry : kReasonCodes) {
    if (entry.message == reason) return entry.code;
  }
  if (reason.starts_with(kNativeErrorPrefix) && reason.size() > std::string_view(kNativeErrorPrefix).size()) {
    return reason;
  }
  return {};
}

}  // namespace mirelo::contract
