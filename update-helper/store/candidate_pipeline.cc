#include "update-helper/store/candidate_pipeline.h"

#include <utility>

#include "contract/events.h"
#include "update-helper/install/delta/delta_build.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"
#include "update-helper/store/prepared_store.h"

namespace mirelo {
namespace {

// One run of the pipeline: the request, what it reports to, and the installed application
// once a source has inspected it.
class Pipeline {
 public:
  Pipeline(ChildProcesses& work, const CandidateRequest& request, const CandidateHandlers& handlers)
      : work_(work), request_(request), handlers_(handlers), installed_(request.installed) {}

  StagedCandidate run() {
    if (request_.parked) {
      if (std::optional<StagedCandidate> adopted = fromParked(*request_.parked)) return std::move(*adopted);
    }
    if (request_.delta) {
      delta::Stage stage = delta::Stage::kInspection;
      std::optional<StagedCandidate> built = attempt(
          CandidateSource::kDelta, [&stage] { return delta::stageName(stage); },
          [&] {
            work_.checkCancelled();
            const InstalledApplication& installed = inspected();
            return install::stageBuilt(installed, handlers_.created, [&](UpdateStaging& staging) {
              return delta::buildFromDelta(work_, *request_.delta, staging, installed, request_.version, stage);
            });
          });
      if (built) return std::move(*built);
    }
    return *attempt(
        CandidateSource::kArchive, [] { return std::string_view(); },
        [&] {
          return install::stageArchive(work_, request_.archive, inspected(), request_.version, handlers_.created,
                                       request_.archiveSpace);
        });
  }

 private:
  // The candidate that a finished preparation parked, adopted under its directory's lock,
  // which is released on every way out.
  std::optional<StagedCandidate> fromParked(const CandidateRequest::Parked& parked) {
    const PreparedStore store(parked.preparation);
    Result<FileLock> lock = store.waitUntilIdle([this] { return work_.isCancelled(); });
    if (!lock) {
      // A stopped session hands back at once instead of going on.
      work_.checkCancelled();
      return std::nullopt;
    }
    const Result<PreparedCandidate> candidate = store.claim(parked.session);
    if (!candidate) return std::nullopt;
    return attempt(
        CandidateSource::kPrepared, [] { return contract::kStageAdopting; },
        [&] { return install::stageParked(work_, *candidate, request_.target, request_.version); });
  }

  const InstalledApplication& inspected() {
    if (!installed_) installed_ = install::inspectInstalled(request_.target);
    return *installed_;
  }

  // Runs one source's `make` and the caller's `verified`; on failure reports the source's
  // fallback at `stage()` and gives nothing, or throws what is passed on.
  template <class Stage, class Make>
  std::optional<StagedCandidate> attempt(CandidateSource source, Stage stage, Make make) {
    try {
      StagedCandidate staged = make();
      try {
        if (handlers_.verified) handlers_.verified(staged);
      } catch (...) {
        install::discardQuietly(*staged.staging);
        throw;
      }
      return staged;
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (handlers_.abandoned) handlers_.abandoned();
      if (isPassedOn(source, error)) throw;
      if (handlers_.fellBack) handlers_.fellBack(SourceFallback{source, stage(), error});
      return std::nullopt;
    }
  }

  bool isPassedOn(CandidateSource source, const std::exception_ptr& error) const noexcept {
    switch (source) {
      case CandidateSource::kPrepared:
        return work_.isCancelled();
      case CandidateSource::kDelta:
        return delta::isPassedOn(work_, error);
      case CandidateSource::kArchive:
        return true;
    }
    return true;
  }

  ChildProcesses& work_;
  const CandidateRequest& request_;
  const CandidateHandlers& handlers_;
  std::optional<InstalledApplication> installed_;
};

}  // namespace

StagedCandidate obtainCandidate(ChildProcesses& work, const CandidateRequest& request,
                                const CandidateHandlers& handlers) {
  return Pipeline(work, request, handlers).run();
}

}  // namespace mirelo
