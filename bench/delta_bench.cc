// Delta updates on the 5,000-file, 300 MB sample with 1 % of its files changed (40 small
// edits and 10 files replaced, about 3 MB of changed content, plus what a release always
// changes: the version in Info.plist and the executable, and the signature):
// - the size of the delta beside the full archive and beside per-file anchors over the
//   changed files: `zstd -19 --patch-from OLD NEW` (the floor the delta aims at),
//   `bsdiff OLD NEW PATCH` and `xdelta3 -9 -e -s OLD NEW PATCH`;
// - `--prepare` from the delta against `--prepare` from the full archive, on ext4 (the
//   folder of the system's temporary files) and on loop-mounted btrfs and xfs, where
//   unchanged files are cloned by sharing extents. Each run's peak memory (the helper's own
//   maximum resident set, as GNU time reports it) is reported beside its time;
// - the floor of any preparation from a delta that checks every byte it takes: a copy of the
//   installed bundle made the cheapest way the volume allows (`cp -a --reflink=auto`) and the
//   SHA-256 of every file of the installed bundle, whose content the copy shares, on both
//   cores (`xargs -P2 sha256sum`).
// The page cache is warm for both sides alike: the sample was just written.
// Run: build/bin/delta_bench   (as root for the loop mounts; MIRELO_DELTA_FILES and
//      MIRELO_DELTA_BYTES change the size of the sample)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "testing/test_support.h"
#include "tools/delta/delta_writer.h"

namespace {

namespace fs = std::filesystem;
using mirelo::bench::fromEnvironment;
using mirelo::bench::mustRun;
using mirelo::bench::tool;
using mirelo::testing::TempDir;

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a program to its end under GNU time, which reports the program's own peak resident
// set (a child forked from this large process would report this process's instead).
struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};
Run runMeasured(const std::vector<std::string>& argv, const fs::path& report) {
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  timed.insert(timed.end(), argv.begin(), argv.end());
  const auto start = std::chrono::steady_clock::now();
  const mirelo::testing::ProcessResult result = mirelo::testing::runProcess(timed);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = result.exitCode;
  const std::string text = mirelo::testing::readFile(report);
  run.maxRssKiB = std::atol(text.substr(text.find_last_of('\n', text.size() - 2) + 1).c_str());
  return run;
}

void overwrite(const fs::path& file, size_t offset, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot edit " + file.string());
  }
  ::close(fd);
}

class DeltaSample {
 public:
  DeltaSample() {
    const std::string files = std::to_string(fromEnvironment("MIRELO_DELTA_FILES", 5000));
    const std::string bytes = std::to_string(fromEnvironment("MIRELO_DELTA_BYTES", 300000000));
    mustRun({tool("mirelo-codesign"), "keygen", key()});
    mustRun({tool("mirelo-sample-app"), "bundle", "--identifier", "com.mirelo.desktop", "--version", "1.0.0", "--files",
             files, "--bytes", bytes, "--key", key(), root() / "base"});
    fs::create_directories(root() / "next");
    mustRun({"/bin/cp", "-a", base().string(), next().string()});
    mirelo::testing::replaceInFile(next() / "Contents/Info.plist", "1.0.0", "2.0.0");
    mirelo::testing::replaceInFile(next() / "Contents/MacOS/Mirelo", "1.0.0", "2.0.0");
    std::vector<fs::path> resources;
    for (const auto& entry : fs::recursive_directory_iterator(next() / "Contents/Resources")) {
      if (entry.is_regular_file() && entry.path().extension() == ".dat") resources.push_back(entry.path());
    }
    std::sort(resources.begin(), resources.end());
    // 50 files spread over the bundle: 40 small edits, 10 replaced outright.
    std::mt19937_64 random(42);
    const size_t step = std::max<size_t>(1, resources.size() / 50);
    for (size_t i = 0; i < 50 && i * step < resources.size(); ++i) {
      const fs::path& file = resources[i * step];
      const size_t size = fs::file_size(file);
      if (i < 40) {
        for (int edit = 0; edit < 3; ++edit) overwrite(file, random() % std::max<size_t>(1, size - 64), std::string(48, 'E'));
      } else {
        std::string fresh(size, '\0');
        for (char& c : fresh) c = static_cast<char>(random());
        overwrite(file, 0, fresh);
      }
    }
    mustRun({tool("mirelo-codesign"), "sign", "--key", key(), next().string()});
    mustRun({tool("mirelo-sample-app"), "archive", next().string(), archive()});
    summary_ = mirelo::delta::createDelta(base(), next(), delta());
  }

  fs::path root() const { return dir_.path(); }
  fs::path key() const { return root() / "developer.pem"; }
  fs::path base() const { return root() / "base/Mirelo.app"; }
  fs::path next() const { return root() / "next/Mirelo.app"; }
  fs::path archive() const { return root() / "Mirelo-2.0.0.zip"; }
  fs::path delta() const { return root() / "Mirelo-2.0.0.delta.zip"; }
  const mirelo::delta::DeltaSummary& summary() const { return summary_; }

  // The files whose content differs between the two bundles, and the new ones.
  std::vector<std::string> changedFiles() const {
    std::vector<std::string> changed;
    for (const mirelo::delta::DeltaItem& item : summary_.manifest.items) {
      if (item.kind == mirelo::delta::ItemKind::kFile && item.source != mirelo::delta::Source::kUnchanged) {
        changed.push_back(item.path);
      }
    }
    return changed;
  }

 private:
  TempDir dir_;
  mirelo::delta::DeltaSummary summary_;
};

DeltaSample& sample() {
  static DeltaSample* instance = new DeltaSample();
  return *instance;
}

// The per-file anchors: the sum of each tool's output over the changed files; a new file
// counts as `zstd -19` of it alone for every anchor.
uint64_t anchorBytes(const std::string& tool) {
  DeltaSample& s = sample();
  const fs::path scratch = s.root() / "anchor";
  fs::create_directories(scratch);
  uint64_t total = 0;
  for (const std::string& path : s.changedFiles()) {
    const fs::path oldFile = s.base() / path, newFile = s.next() / path, out = scratch / "out";
    fs::remove(out);
    std::string command;
    if (!fs::exists(oldFile)) {
      command = "zstd -q -19 -c " + shellQuote(newFile) + " > " + shellQuote(out);
    } else if (tool == "zstd") {
      command = "zstd -q -19 --patch-from=" + shellQuote(oldFile) + " -c " + shellQuote(newFile) + " > " + shellQuote(out);
    } else if (tool == "bsdiff") {
      command = "bsdiff " + shellQuote(oldFile) + " " + shellQuote(newFile) + " " + shellQuote(out);
    } else {
      command = "xdelta3 -9 -e -f -s " + shellQuote(oldFile) + " " + shellQuote(newFile) + " " + shellQuote(out);
    }
    mustRun({"/bin/sh", "-c", command});
    total += fs::file_size(out);
  }
  return total;
}

void BM_DeltaSize(benchmark::State& state) {
  DeltaSample& s = sample();
  for (auto _ : state) benchmark::DoNotOptimize(s.summary().archiveBytes);
  const double delta = static_cast<double>(fs::file_size(s.delta()));
  const double zstdFloor = static_cast<double>(anchorBytes("zstd"));
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(s.archive()));
  state.counters["delta_bytes"] = delta;
  state.counters["delta_manifest_bytes"] = static_cast<double>(s.summary().manifestBytes);
  state.counters["delta_payload_bytes"] = static_cast<double>(s.summary().payloadBytes);
  state.counters["patched_zstd"] = static_cast<double>(s.summary().patched - s.summary().suffixPatched);
  state.counters["patched_suffix"] = static_cast<double>(s.summary().suffixPatched);
  state.counters["changed_files"] = static_cast<double>(s.changedFiles().size());
  state.counters["zstd_patch_from_bytes"] = zstdFloor;
  state.counters["bsdiff_bytes"] = static_cast<double>(anchorBytes("bsdiff"));
  state.counters["xdelta3_bytes"] = static_cast<double>(anchorBytes("xdelta3"));
  state.counters["delta_over_zstd_floor"] = delta / zstdFloor;
  state.counters["delta_over_archive_percent"] = 100.0 * delta / static_cast<double>(fs::file_size(s.archive()));
}

void BM_CreateDelta(benchmark::State& state) {
  DeltaSample& s = sample();
  for (auto _ : state) mirelo::delta::createDelta(s.base(), s.next(), s.root() / "again.zip");
}

// One installation on a volume: the installed application and two preparation directories,
// one asking for the archive alone, one for the delta.
class Installation {
 public:
  explicit Installation(const fs::path& volume) : root_(volume / "bench") {
    DeltaSample& s = sample();
    fs::create_directories(root_ / "Applications");
    mustRun({"/bin/cp", "-a", s.base().string(), (root_ / "Applications").string()});
    const std::string executable = (root_ / "Applications/Mirelo.app/Contents/MacOS/Mirelo").string();
    for (const bool withDelta : {false, true}) {
      const fs::path work = directory(withDelta);
      fs::create_directories(work);
      std::string request = "{\"archive\":\"" + s.archive().string() + "\",\"executable\":\"" + executable +
                            "\",\"version\":\"2.0.0\",\"tag\":\"bench\"";
      if (withDelta) request += ",\"delta\":\"" + s.delta().string() + "\"";
      mirelo::testing::writeFile(work / "request.json", request + "}");
    }
  }
  ~Installation() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path directory(bool withDelta) const { return root_ / "jobs" / (withDelta ? "prepare-delta" : "prepare-full"); }
  bool fellBack() const { return fs::exists(root_ / "jobs/launcher-events.jsonl"); }

 private:
  fs::path root_;
};

void prepareOn(benchmark::State& state, const fs::path& volume, bool withDelta) {
  Installation installation(volume);
  long maxRss = 0;
  for (auto _ : state) {
    const Run run = runMeasured({tool("mirelo-update-helper"), "--prepare", installation.directory(withDelta).string()},
                                volume / "bench-time.txt");
    if (run.status != 0) {
      state.SkipWithError("--prepare failed");
      break;
    }
    state.SetIterationTime(run.seconds);
    maxRss = std::max(maxRss, run.maxRssKiB);
    mustRun({tool("mirelo-update-helper"), "--discard", installation.directory(withDelta).string()});
  }
  if (withDelta && installation.fellBack()) state.SkipWithError("the delta fell back to the archive");
  state.counters["helper_max_rss_MiB"] = static_cast<double>(maxRss) / 1024.0;
}

// The floor on one volume: clone or copy the installed bundle, then hash every file of it once.
void floorOn(benchmark::State& state, const fs::path& volume) {
  Installation installation(volume);
  const fs::path installed = volume / "bench/Applications/Mirelo.app";
  const fs::path copy = volume / "bench/floor-copy";
  const std::string command = "/bin/cp -a --reflink=auto " + shellQuote(installed.string()) + " " +
                              shellQuote(copy.string()) + " && cd " + shellQuote(installed.string()) +
                              " && find . -type f -print0 | xargs -0 -P2 -n 256 sha256sum > /dev/null";
  for (auto _ : state) {
    const Run run = runMeasured({"/bin/sh", "-c", command}, volume / "bench-time.txt");
    if (run.status != 0) {
      state.SkipWithError("the floor's commands failed");
      break;
    }
    state.SetIterationTime(run.seconds);
    mustRun({"/bin/rm", "-rf", copy.string()});
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_DeltaSize", BM_DeltaSize)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_CreateDelta", BM_CreateDelta)->Iterations(1)->Unit(benchmark::kMillisecond);
  // ext4 where the sample lives; btrfs and xfs on loop devices when they can be mounted.
  TempDir volumes;
  std::vector<std::unique_ptr<mirelo::testing::LoopVolume>> loops;
  std::vector<std::pair<std::string, fs::path>> targets = {{"ext4", volumes.path()}};
  for (const char* type : {"btrfs", "xfs"}) {
    auto loop = std::make_unique<mirelo::testing::LoopVolume>(volumes.path(), type, "3G");
    if (loop->mounted()) {
      targets.emplace_back(type, loop->path());
    } else {
      std::fprintf(stderr, "%s: %s; skipped\n", type, loop->error().c_str());
    }
    loops.push_back(std::move(loop));
  }
  for (const auto& [type, path] : targets) {
    const fs::path volume = path;
    benchmark::RegisterBenchmark(("BM_PrepareFromArchive/" + type).c_str(),
                                 [volume](benchmark::State& state) { prepareOn(state, volume, false); })
        ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_PrepareFromDelta/" + type).c_str(),
                                 [volume](benchmark::State& state) { prepareOn(state, volume, true); })
        ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_CloneAndHashFloor/" + type).c_str(),
                                 [volume](benchmark::State& state) { floorOn(state, volume); })
        ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
