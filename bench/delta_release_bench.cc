// The deltas of one release from its last five versions, as a release pipeline makes them:
// on the 5,000-file, 300 MB sample, five releases 1.0.0 to 1.4.0 and the new 2.0.0, each made
// from the one before with 1 % of its files changed (40 small edits, 10 files replaced) and
// its version raised, signed again. `mirelo-delta create` with the five bases runs under GNU
// time with --jobs 1 and with --jobs 2, each twice (interleaved; the faster of each counts,
// as the machine is shared), all with the same --max-memory; the bench reports the times and
// peak resident sets beside the bound, the speed-up of two threads, the deltas' sizes beside
// the full archive, and whether the four runs wrote the same bytes. Every delta is checked by the tool before it is written.
// Run: build/bin/delta_release_bench   (MIRELO_DELTA_FILES, MIRELO_DELTA_BYTES change the
//      sample; MIRELO_DELTA_MAX_MEMORY the bound, 1 GB unless told)

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "testing/test_support.h"

namespace {

namespace fs = std::filesystem;
using mirelo::bench::fromEnvironment;
using mirelo::bench::mustRun;
using mirelo::bench::tool;
using mirelo::testing::TempDir;

const char* const kVersions[] = {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0", "2.0.0"};

class ReleaseSample {
 public:
  ReleaseSample() {
    const std::string files = std::to_string(fromEnvironment("MIRELO_DELTA_FILES", 5000));
    const std::string bytes = std::to_string(fromEnvironment("MIRELO_DELTA_BYTES", 300000000));
    mustRun({tool("mirelo-codesign"), "keygen", key()});
    mustRun({tool("mirelo-sample-app"), "bundle", "--identifier", "com.mirelo.desktop", "--version", kVersions[0],
             "--files", files, "--bytes", bytes, "--key", key(), (root() / kVersions[0]).string()});
    std::mt19937_64 random(42);
    for (size_t v = 1; v < std::size(kVersions); ++v) derive(kVersions[v - 1], kVersions[v], random);
    mustRun({tool("mirelo-sample-app"), "archive", bundle("2.0.0").string(), archive().string()});
  }

  fs::path root() const { return dir_.path(); }
  std::string key() const { return (root() / "developer.pem").string(); }
  fs::path bundle(const std::string& version) const { return root() / version / "Mirelo.app"; }
  fs::path archive() const { return root() / "Mirelo-2.0.0.zip"; }

 private:
  void derive(const std::string& from, const std::string& to, std::mt19937_64& random) {
    fs::create_directories(root() / to);
    mustRun({"/bin/cp", "-a", "--reflink=auto", bundle(from).string(), (root() / to).string()});
    const fs::path next = bundle(to);
    mirelo::testing::replaceInFile(next / "Contents/Info.plist", from, to);
    mirelo::testing::replaceInFile(next / "Contents/MacOS/Mirelo", from, to);
    std::vector<fs::path> resources;
    for (const auto& entry : fs::recursive_directory_iterator(next / "Contents/Resources")) {
      if (entry.is_regular_file() && entry.path().extension() == ".dat") resources.push_back(entry.path());
    }
    std::sort(resources.begin(), resources.end());
    // 1 % of the files, another 1 % in each release: 40 small edits and 10 replaced outright.
    const size_t count = std::max<size_t>(1, resources.size() / 100);
    std::vector<size_t> picked(resources.size());
    for (size_t i = 0; i < picked.size(); ++i) picked[i] = i;
    std::shuffle(picked.begin(), picked.end(), random);
    for (size_t i = 0; i < count && i < picked.size(); ++i) {
      mirelo::testing::rewriteFile(resources[picked[i]], [&](std::string& content) {
        if (i % 5 != 4) {
          for (int edit = 0; edit < 3 && content.size() > 64; ++edit) {
            content.replace(random() % (content.size() - 64), 48, std::string(48, 'E'));
          }
        } else {
          for (char& c : content) c = static_cast<char>(random());
        }
      });
    }
    mustRun({tool("mirelo-codesign"), "sign", "--key", key(), next.string()});
  }

  TempDir dir_;
};

ReleaseSample& sample() {
  static ReleaseSample* instance = new ReleaseSample();
  return *instance;
}

struct Made {
  double seconds = 0;
  double peakMiB = 0;
  std::map<std::string, std::string> files;  // name: bytes
  nlohmann::json summary;
};

Made create(unsigned jobs, uint64_t maxMemory, const std::string& name) {
  ReleaseSample& s = sample();
  const fs::path out = s.root() / name;
  const fs::path report = s.root() / (name + ".time");
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", report.string(), tool("mirelo-delta"), "create"};
  for (size_t v = 0; v + 1 < std::size(kVersions); ++v) {
    argv.push_back("--base");
    argv.push_back(s.bundle(kVersions[v]).string());
  }
  for (const std::string& word : {std::string("--jobs"), std::to_string(jobs), std::string("--max-memory"),
                                  std::to_string(maxMemory), std::string("--full-archive"), s.archive().string(),
                                  s.bundle("2.0.0").string(), out.string()}) {
    argv.push_back(word);
  }
  const auto start = std::chrono::steady_clock::now();
  const mirelo::testing::ProcessResult result = mirelo::testing::runProcess(argv);
  Made made;
  made.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.exitCode != 0) throw std::runtime_error("mirelo-delta create failed: " + result.err);
  const std::string text = mirelo::testing::readFile(report);
  made.peakMiB = std::atof(text.substr(text.find_last_of('\n', text.size() - 2) + 1).c_str()) / 1024.0;
  for (const std::string& file : mirelo::testing::namesIn(out)) {
    if (file != "summary.json") made.files[file] = mirelo::testing::readFile(out / file);
  }
  made.summary = nlohmann::json::parse(mirelo::testing::readFile(out / "summary.json"));
  return made;
}

void BM_FiveBases(benchmark::State& state) {
  const uint64_t maxMemory = fromEnvironment("MIRELO_DELTA_MAX_MEMORY", 1000000000);
  // Each twice, interleaved, and the faster run of each counts: the machine is shared.
  Made one, two, oneAgain, twoAgain;
  for (auto _ : state) {
    one = create(1, maxMemory, "jobs-1");
    two = create(2, maxMemory, "jobs-2");
    oneAgain = create(1, maxMemory, "jobs-1-again");
    twoAgain = create(2, maxMemory, "jobs-2-again");
    state.SetIterationTime(std::min(two.seconds, twoAgain.seconds));
  }
  const double oneSeconds = std::min(one.seconds, oneAgain.seconds);
  const double twoSeconds = std::min(two.seconds, twoAgain.seconds);
  state.counters["jobs1_seconds"] = oneSeconds;
  state.counters["jobs2_seconds"] = twoSeconds;
  state.counters["jobs2_speedup"] = oneSeconds / twoSeconds;
  state.counters["jobs1_peak_MiB"] = std::max(one.peakMiB, oneAgain.peakMiB);
  state.counters["jobs2_peak_MiB"] = std::max(two.peakMiB, twoAgain.peakMiB);
  state.counters["max_memory_MiB"] = static_cast<double>(maxMemory) / (1 << 20);
  state.counters["same_bytes"] = one.files == two.files && two.files == oneAgain.files &&
                                 oneAgain.files == twoAgain.files && one.files.size() == 5;
  state.counters["full_archive_MB"] = static_cast<double>(fs::file_size(sample().archive())) / 1e6;
  uint64_t largest = 0, total = 0, kept = 0;
  for (const auto& delta : two.summary["deltas"]) {
    largest = std::max<uint64_t>(largest, delta["bytes"].get<uint64_t>());
    total += delta["bytes"].get<uint64_t>();
    kept += delta["kept"].get<bool>();
  }
  state.counters["deltas_kept"] = static_cast<double>(kept);
  state.counters["largest_delta_MB"] = static_cast<double>(largest) / 1e6;
  state.counters["all_deltas_MB"] = static_cast<double>(total) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_FiveBases", BM_FiveBases)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
