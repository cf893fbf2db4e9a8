// `mirelo-update-helper --prepare` of a sample application of 5,000 files and about 300 MB,
// against the bare floor of the same work: `unzip -qq` of the archive plus `sha256sum` over
// the extracted files. The stage benchmarks show where the preparation's time goes. Each
// benchmark runs once per repetition on the same archive, in one process, so the figures
// share one page-cache state.
// Run: build/bin/prepare_bench
//      (MIRELO_PREPARE_FILES / MIRELO_PREPARE_BYTES change the size of the sample)

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "update-helper/staging/child_processes.h"

#include "codesign/codesign.h"
#include "bench/bench_support.h"
#include "testing/test_support.h"
#include "update-helper/install/atomic_install.h"
#include "update-helper/install/archive_inspection.h"
#include "update-helper/install/inventory.h"
#include "update-helper/install/volume.h"

namespace {

namespace fs = std::filesystem;
using mirelo::AtomicInstall;
using mirelo::testing::TempDir;

using mirelo::bench::fromEnvironment;
using mirelo::bench::mustRun;
using mirelo::bench::tool;

// An installed application, its signed 2.0.0 update as an archive, and a work directory.
class Sample {
 public:
  Sample() {
    const std::string files = std::to_string(fromEnvironment("MIRELO_PREPARE_FILES", 5000));
    const std::string bytes = std::to_string(fromEnvironment("MIRELO_PREPARE_BYTES", 300000000));
    key_ = root() / "developer.pem";
    mustRun({tool("mirelo-codesign"), "keygen", key_});
    fs::create_directories(applications());
    fs::create_directories(work());
    mustRun({tool("mirelo-sample-app"), "bundle", "--identifier", "com.mirelo.desktop", "--version", "1.0.0",
             "--files", "20", "--bytes", "100000", "--key", key_, applications()});
    mustRun({tool("mirelo-sample-app"), "bundle", "--identifier", "com.mirelo.desktop", "--version", "2.0.0",
             "--files", files, "--bytes", bytes, "--key", key_, root() / "build"});
    mustRun({tool("mirelo-sample-app"), "archive", root() / "build/Mirelo.app", archive()});
    fs::remove_all(root() / "build");
    mirelo::testing::writeFile(work() / "request.json",
                               "{\"archive\":\"" + archive().string() + "\",\"executable\":\"" +
                                   (applications() / "Mirelo.app/Contents/MacOS/Mirelo").string() +
                                   "\",\"version\":\"2.0.0\",\"tag\":\"bench\"}");
  }

  fs::path root() const { return dir_.path(); }
  fs::path applications() const { return root() / "Applications"; }
  fs::path work() const { return root() / "jobs/prepare"; }
  fs::path archive() const { return root() / "Mirelo-2.0.0.zip"; }
  // A scratch folder on the same volume for the stage benchmarks.
  fs::path scratch() const { return applications() / "scratch"; }

 private:
  TempDir dir_;
  fs::path key_;
};

Sample& sample() {
  static Sample* instance = new Sample();
  return *instance;
}

void extractTo(const fs::path& destination) {
  fs::remove_all(destination);
  fs::create_directories(destination);
  mustRun({"/usr/bin/unzip", "-qq", "-n", sample().archive(), "-d", destination});
}

// The floor: extract without flushing, then read every byte once through SHA-256.
void BM_UnzipAndSha256sum(benchmark::State& state) {
  Sample& s = sample();
  for (auto _ : state) {
    extractTo(s.scratch());
    mustRun({"/bin/sh", "-c", "cd '" + s.scratch().string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null"});
    state.PauseTiming();
    fs::remove_all(s.scratch());
    state.ResumeTiming();
  }
}

void BM_Prepare(benchmark::State& state) {
  Sample& s = sample();
  for (auto _ : state) {
    mustRun({tool("mirelo-update-helper"), "--prepare", s.work()});
    state.PauseTiming();
    mustRun({tool("mirelo-update-helper"), "--discard", s.work()});
    state.ResumeTiming();
  }
}

void BM_StageListing(benchmark::State& state) {
  mirelo::ChildProcesses work;
  for (auto _ : state) benchmark::DoNotOptimize(mirelo::install::inspectArchive(work, sample().archive()));
}

void BM_StageExtraction(benchmark::State& state) {
  for (auto _ : state) {
    extractTo(sample().scratch());
    state.PauseTiming();
    fs::remove_all(sample().scratch());
    state.ResumeTiming();
  }
}

// Signature, flushes and inventory on one extracted candidate.
class Extracted {
 public:
  Extracted() {
    extractTo(sample().scratch());
    requirement_ = mirelo::codesign::StaticCode::createWithPath(candidate()).designatedRequirement();
  }
  ~Extracted() { fs::remove_all(sample().scratch()); }
  fs::path candidate() const { return sample().scratch() / "Mirelo.app"; }
  const mirelo::codesign::Requirement& requirement() const { return *requirement_; }

 private:
  std::optional<mirelo::codesign::Requirement> requirement_;
};

void BM_StageSignature(benchmark::State& state) {
  Extracted extracted;
  for (auto _ : state) {
    auto code = mirelo::codesign::StaticCode::createWithPath(extracted.candidate());
    code.checkValidity(25, &extracted.requirement());
  }
}

std::vector<std::string>* flushList = nullptr;
int collect(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_F || type == FTW_D || type == FTW_DP) flushList->push_back(path);
  return 0;
}

// Times `flush` on a fresh extraction per iteration (its pages dirty, as after a real
// extraction), given the candidate and its items in the walk's order, folders after their
// contents.
template <typename Flush>
void timeOnFreshExtraction(benchmark::State& state, Flush flush) {
  for (auto _ : state) {
    state.PauseTiming();
    auto extracted = std::make_unique<Extracted>();
    std::vector<std::string> paths;
    flushList = &paths;
    nftw(extracted->candidate().c_str(), collect, 64, FTW_PHYS | FTW_DEPTH);
    state.counters["items"] = static_cast<double>(paths.size());
    state.ResumeTiming();
    flush(extracted->candidate(), paths);
    state.PauseTiming();
    extracted.reset();
    state.ResumeTiming();
  }
}

void syncVolumeOf(const fs::path& candidate) { mirelo::install::syncVolume((candidate / "Contents/Info.plist").string()); }

void BM_StageFlushes(benchmark::State& state) {
  timeOnFreshExtraction(state, [](const fs::path& candidate, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) mirelo::install::syncFile(path);
    syncVolumeOf(candidate);
  });
}

// The same flushes when one whole-volume flush has written the extraction out first.
void BM_StageFlushesAfterVolumeFlush(benchmark::State& state) {
  timeOnFreshExtraction(state, [](const fs::path& candidate, const std::vector<std::string>& paths) {
    syncVolumeOf(candidate);
    for (const std::string& path : paths) mirelo::install::syncFile(path);
    syncVolumeOf(candidate);
  });
}

// What the extraction does now: after the whole-volume flush each item is only opened, as
// the walk still refuses what cannot be opened, and the volume is flushed once more.
void BM_StageOpensAfterVolumeFlush(benchmark::State& state) {
  timeOnFreshExtraction(state, [](const fs::path& candidate, const std::vector<std::string>& paths) {
    syncVolumeOf(candidate);
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path);
      ::close(fd);
    }
    syncVolumeOf(candidate);
  });
}

void BM_StageInventory(benchmark::State& state) {
  Extracted extracted;
  for (auto _ : state) benchmark::DoNotOptimize(mirelo::install::inventory(extracted.candidate()));
}

#define ONCE(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2)->UseRealTime()
ONCE(BM_UnzipAndSha256sum);
ONCE(BM_Prepare);
ONCE(BM_StageListing);
ONCE(BM_StageExtraction);
ONCE(BM_StageSignature);
ONCE(BM_StageFlushes);
ONCE(BM_StageFlushesAfterVolumeFlush);
ONCE(BM_StageOpensAfterVolumeFlush);
ONCE(BM_StageInventory);

}  // namespace

BENCHMARK_MAIN();
