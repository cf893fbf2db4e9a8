#pragma once

// A candidate built from a delta instead of a full archive, and how a failed attempt is
// reported so that the caller can go on with the full archive.

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "update-helper/install/extraction.h"
#include "update-helper/install/identity.h"

namespace mirelo {

class ChildProcesses;
class UpdateStaging;

namespace delta {

// How far a delta build came; its name is the "stage" of the fallback event.
enum class Stage { kInspection, kApplication, kVerification, kRecording };
const char* stageName(Stage stage);

// Builds the candidate `<into>/<bundle>` from the delta archive at `delta`, advancing
// `stage` as it goes:
// - inspection: the archive is vetted like an update archive (no links allowed) and unpacked
//   into a hidden folder of `into`; its manifest is decoded strictly (delta_manifest.h); its
//   base must be the installed application's code-directory hash
//   (contract::kOtherDeltaBaseMessage), and the volume must hold the new bundle's declared
//   size (InstallFailure::noSpace());
// - application: the bundle is built (delta_apply.h) under a watch for cancellation and for
//   the volume's free space; the unpacked delta is removed again;
// - verification: exactly the checks of an extracted candidate (extraction.h
//   verifyCandidate), then the candidate's code-directory hash must be the manifest's target.
// Returns the candidate with its status digest taken right before its signature was checked.
// Throws the failure of the step; what it made stays in `into` for the caller to remove.
install::VerifiedCandidate buildFromDelta(ChildProcesses& work, const std::filesystem::path& delta, UpdateStaging& into,
                                          const InstalledApplication& installed, const std::string& version,
                                          Stage& stage);

// Whether `error` is passed on instead of being answered with the full archive: a
// cancellation (or `work` has been cancelled), and a flush that failed. A volume that
// could not make data durable would take the archive's files too, and the kernel reports a
// lost write-back to one flush only, so a later flush would report success for data that
// never reached the disk.
bool isPassedOn(const ChildProcesses& work, const std::exception_ptr& error) noexcept;

}  // namespace delta
}  // namespace mirelo
