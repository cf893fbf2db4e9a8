#pragma once

// The one way any mode gets a verified candidate: its sources tried in one order, a parked
// preparation first, then a delta, then the full archive, each source that cannot be used
// reported once and given up for the next. A background preparation (prepare.cc) and the
// foreground session (control/session_work.cc) both run it; what they do with the
// candidate (park and record it, or install it) is theirs, and installing never knows where
// a candidate came from.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update-helper/install/staged_candidate.h"

namespace mirelo {

class ChildProcesses;

enum class CandidateSource { kPrepared, kDelta, kArchive };

struct CandidateRequest {
  // The installed application's bundle, which the candidate is to replace.
  std::filesystem::path target;
  // The version the candidate must carry.
  std::string version;
  // A finished background preparation whose parked candidate is adopted: its directory, and
  // the session directory that its record moves into ("adopted.json").
  struct Parked {
    std::filesystem::path preparation;
    std::filesystem::path session;
  };
  std::optional<Parked> parked;
  std::optional<std::filesystem::path> delta;
  std::filesystem::path archive;
  // Whether the archive's room is required before it is extracted or only watched.
  install::SpaceCheck archiveSpace = install::SpaceCheck::kWatched;
  // The installed application, when the caller has inspected it already (a failure to
  // inspect it is then the caller's, not a source's). Otherwise each source inspects it
  // within its own attempt, as the first step that can fail.
  std::optional<InstalledApplication> installed;
};

// A source that could not be used, and why; the pipeline goes on with the next one.
struct SourceFallback {
  CandidateSource source;
  // How far the source came: "adopting" for a parked preparation, the delta's stage name.
  std::string_view stage;
  std::exception_ptr error;
};

struct CandidateHandlers {
  // A delta's or the archive's new staging folder exists, and nothing is in it yet.
  StagingCreated created;
  // A candidate is verified, still within its source's attempt: what this throws gives the
  // source up exactly as a failed build would (its staging folder is removed).
  std::function<void(StagedCandidate&)> verified;
  // An attempt that had a staging folder failed, and the folder was removed as far as that
  // could be done.
  std::function<void()> abandoned;
  // A source was given up for the next one.
  std::function<void(const SourceFallback&)> fellBack;
};

// Gets the candidate of `request` from the first source that yields one. A parked
// preparation is skipped without a word when its directory's lock cannot be had or it holds
// no candidate to claim. A source's failure is passed on instead of being answered with the
// next source when it is a cancellation of `work` (every source), or a failed flush (a
// delta: a volume that could not make data durable would take the archive's files too); the
// archive's failure is always passed on. Throws that failure.
StagedCandidate obtainCandidate(ChildProcesses& work, const CandidateRequest& request,
                                const CandidateHandlers& handlers);

}  // namespace mirelo
