#pragma once

// The words of the launcher event log ("launcher-events.jsonl"): the outcome of each line
// and the stages that are not a failure record's (contract/work_directory.h has those). The
// helper writes them and the desktop application reads them back by their exact words.

#include <string_view>

namespace mirelo::contract {

// Outcomes.
inline constexpr std::string_view kOutcomePreparationFailed = "update-preparation-failed";
inline constexpr std::string_view kOutcomeRelaunchFailed = "update-relaunch-failed";
inline constexpr std::string_view kOutcomeCleanupFailed = "update-cleanup-failed";
inline constexpr std::string_view kOutcomeExpired = "update-expired";
inline constexpr std::string_view kOutcomeRolledBack = "update-rolled-back";
inline constexpr std::string_view kOutcomeRollbackFailed = "update-rollback-failed";
// The user went back to the version kept before the last update, or could not.
inline constexpr std::string_view kOutcomeWentBack = "update-went-back";
inline constexpr std::string_view kOutcomeGoBackFailed = "update-go-back-failed";
// Installed while the application quit, without a relaunch: the new version confirms at its
// next start (stage kStageAwaitingStartup), and the previous version is kept until then.
inline constexpr std::string_view kOutcomeInstalled = "update-installed";
// A prepared candidate could not be adopted; the session goes on with the archive.
inline constexpr std::string_view kOutcomePreparedFallback = "update-prepared-fallback";
// A delta could not be used; the full archive is used instead.
inline constexpr std::string_view kOutcomeDeltaFallback = "update-delta-fallback";
// A discard left a staging folder with its record.
inline constexpr std::string_view kOutcomeStagingKept = "update-staging-kept";

// Stages of event lines beside the failure record's.
inline constexpr std::string_view kStageAwaitingInstall = "awaiting-install";
inline constexpr std::string_view kStageAwaitingStartup = "awaiting-startup";
inline constexpr std::string_view kStageAdopting = "adopting";
inline constexpr std::string_view kStageDiscard = "discard";
// How far a delta build came when it could not be used.
inline constexpr std::string_view kStageDeltaInspection = "delta-inspection";
inline constexpr std::string_view kStageDeltaApplication = "delta-application";
inline constexpr std::string_view kStageDeltaVerification = "delta-verification";
inline constexpr std::string_view kStageDeltaRecording = "delta-recording";
inline constexpr std::string_view kStageDelta = "delta";

}  // namespace mirelo::contract
