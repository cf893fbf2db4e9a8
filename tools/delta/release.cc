/*
 * Makes a release's deltas from several bases to one new bundle and reports them. createRelease
 * scans the new bundle once and fixes the full archive's size, either from the given file or from
 * an estimate that rebuilds `zip -r`'s sizes by deflating every file with zlib. Then, base by
 * base, it scans the base, makes and checks the delta, writes it under a hidden partial name, and
 * renames or removes it depending on its size against maxShare of that full size. Time and peak
 * resident memory are measured per base, with the peak reset before each. summaryJson turns the
 * result and the options into one line of JSON.
 */
#include "tools/delta/release.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/this_process.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"
#include "tools/delta/parallel_for.h"

namespace mirelo::delta {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// The headers of a ZIP archive's entry beside its name twice, as `zip` writes them on this
// system: the local and the central header, each with the extra fields of times ("UT", 13
// and 9 bytes) and owners ("ux", 15 bytes each); and the archive's end record.
constexpr uint64_t kEntryHeaderBytes = 30 + 46 + 13 + 9 + 15 + 15;
// The end record without an archive comment; each entry costs kEntryHeaderBytes, 30 + 46 + 13 + 9
// + 15 + 15 = 128 bytes, plus its name twice.
constexpr uint64_t kEndRecordBytes = 22;

// The size of `fd`'s content deflated at zlib's default level, as `zip` stores it.
uint64_t deflatedSize(int fd) {
  // Raw deflate (negative window bits) writes no zlib header or trailer, which matches what a ZIP
  // entry holds; the bytes are only counted, never kept.
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // 256 KiB for input and output each, reused on every pass.
  std::string in(size_t{1} << 18, '\0');
  std::string out(size_t{1} << 18, '\0');
  uint64_t total = 0;
  int status = Z_OK;
  for (bool end = false; !end;) {
    size_t n = 0;
    try {
      n = fs::readSome(fd, in.data(), in.size());
    } catch (...) {
      deflateEnd(&stream);
      throw;
    }
    // A read of 0 bytes marks the end; that last pass still calls deflate, with Z_FINISH on no
    // input, to flush what zlib holds back.
    end = n == 0;
    stream.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(n);
    // Drains the output: a buffer filled to the last byte may leave more pending, and at the end
    // deflate is called until it reports Z_STREAM_END.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      status = deflate(&stream, end ? Z_FINISH : Z_NO_FLUSH);
      total += out.size() - stream.avail_out;
    } while (stream.avail_out == 0 || (end && status != Z_STREAM_END));
  }
  deflateEnd(&stream);
  return total;
}

// The size of a ZIP archive of `target` with its folder at the top, each file deflated or
// stored, whichever is smaller, as `zip -r` makes it. Files are compressed on `threads`
// threads.
uint64_t fullArchiveEstimate(const ScannedBundle& target, unsigned threads) {
  const std::string top = target.path.filename().string() + "/";
  // The top folder's own entry plus the end record: for "Mirelo.app/" (11 characters), 128 + 22 +
  // 22 = 172 bytes.
  uint64_t total = kEntryHeaderBytes + 2 * top.size() + kEndRecordBytes;
  std::vector<const std::pair<const std::string, BundleEntry>*> files;
  for (const auto& item : target.entries) {
    const auto& [path, entry] = item;
    // Each name is the top folder plus the relative path, with a trailing slash for folders:
    // "Contents/Info.plist" under "Mirelo.app/" costs 128 + 2 × 30 = 188 bytes.
    total += kEntryHeaderBytes + 2 * (top.size() + path.size() + (entry.kind == ItemKind::kFolder ? 1 : 0));
    // A link's stored data is its target text.
    if (entry.kind == ItemKind::kLink) total += entry.target.size();
    // Only files are compressed, and that is done after the loop so they can be spread over
    // threads.
    if (entry.kind == ItemKind::kFile) files.push_back(&item);
  }
  const UniqueFd folder = openFolder(target.path.string(), false);
  std::atomic<uint64_t> data{0};
  forEachInParallel(files.size(), threads, [&](size_t i) {
    const UniqueFd fd = openFileBeneath(folder.get(), files[i]->first);
    // Stored or deflated, whichever is smaller; the atomic sum lets threads add without a lock.
    data += std::min(files[i]->second.size, deflatedSize(fd.get()));
  });
  return total + data;
}

Json filesJson(const DeltaSummary& summary) {
  // patched-zstd is what remains of patched after the suffix and sliced patches, as `show` prints
  // it.
  return Json{{"unchanged", summary.unchanged},
              {"patched-zstd", summary.patched - summary.suffixPatched - summary.slicedPatched},
              {"patched-suffix", summary.suffixPatched},
              {"patched-sliced", summary.slicedPatched},
              {"new", summary.added},
              {"sent-whole-over-memory", summary.sentWhole.size()}};
}

}  // namespace

// False when there are no pairs.
bool ReleaseResult::anyDropped() const {
  for (const PairResult& pair : pairs) {
    if (!pair.kept) return true;
  }
  return false;
}

std::string deltaFileName(const std::string& base, const std::string& target) {
  // Two code-directory hashes joined by a dash: "<base hash>-<target hash>.delta.zip".
  return base + "-" + target + ".delta.zip";
}

ReleaseResult createRelease(const std::vector<std::pair<stdfs::path, std::string>>& bases, const stdfs::path& target,
                            const std::string& targetVersion, const stdfs::path& outFolder,
                            const ReleaseOptions& options) {
  ReleaseResult result;
  // Scanned once and shared by every pair, so the new bundle is hashed a single time.
  const ScannedBundle scannedTarget = scanBundle(target, options.create.jobs);
  result.targetHash = scannedTarget.codeHash;
  result.targetVersion = targetVersion;
  // A named archive that is missing makes file_size throw here, before the output folder is made.
  result.fullArchiveBytes = options.fullArchive.empty() ? fullArchiveEstimate(scannedTarget, options.create.jobs)
                                                        : stdfs::file_size(options.fullArchive);
  stdfs::create_directories(outFolder);
  for (const auto& [base, version] : bases) {
    PairResult pair;
    pair.base = base;
    pair.baseVersion = version;
    // Reset per base so peakBytes reflects this pair's work, though memory still held from before,
    // such as the scanned target, counts too.
    resetPeakResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    try {
      // Inside the try so that a scanning failure is also reported under this base's path.
      const ScannedBundle scannedBase = scanBundle(base, options.create.jobs);
      pair.baseHash = scannedBase.codeHash;
      pair.file = deltaFileName(pair.baseHash, result.targetHash);
      MadeDelta made = makeDelta(scannedBase, scannedTarget, options.create);
      pair.summary = made.summary;
      // Under a temporary name until it is whole and measured.
      const stdfs::path out = outFolder / pair.file;
      // The leading dot and suffix keep the partial file apart from any published name.
      const stdfs::path partial = outFolder / ("." + pair.file + ".partial");
      writeDelta(partial, std::move(made));
      // The size of the file as written replaces whatever the summary held.
      pair.summary.archiveBytes = stdfs::file_size(partial);
      // Example with a full archive of 1000 bytes and 7/8: 876 bytes gives 7008 > 7000 and is
      // dropped, 875 gives 7000 and is kept.
      if (options.maxShare.exceededBy(pair.summary.archiveBytes, result.fullArchiveBytes)) {
        pair.reason = "the delta's " + std::to_string(pair.summary.archiveBytes) + " bytes are more than " +
                      std::to_string(options.maxShare.numerator) + "/" + std::to_string(options.maxShare.denominator) +
                      " of the full archive's " + std::to_string(result.fullArchiveBytes);
        stdfs::remove(partial);
        std::error_code ignored;
        // A delta of the same name left by an earlier run goes too; when there is none, the error
        // is ignored.
        stdfs::remove(out, ignored);
      } else {
        // rename replaces an existing file of that name, so a kept delta overwrites an older one
        // whole.
        stdfs::rename(partial, out);
        pair.kept = true;
      }
    } catch (const std::exception& error) {
      // The loop stops at the first failure; deltas already renamed stay in the folder, and the
      // cause is kept as the nested exception.
      std::throw_with_nested(std::runtime_error(base.string() + ": " + error.what()));
    }
    // Covers scanning the base, making and checking the delta, and writing it.
    pair.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pair.peakBytes = peakResidentBytes();
    // Pairs keep the order of `bases`, which the summary and the printed lines follow.
    result.pairs.push_back(std::move(pair));
  }
  return result;
}

std::string summaryJson(const ReleaseResult& result, const ReleaseOptions& options) {
  Json deltas = Json::array();
  for (const PairResult& pair : result.pairs) {
    Json whole = Json::array();
    // Files that went whole because of the memory bound, each with its reason.
    for (const WholeFile& file : pair.summary.sentWhole) whole.push_back({{"path", file.path}, {"reason", file.reason}});
    Json entry = {{"base", pair.base.string()},
                  {"baseVersion", pair.baseVersion},
                  {"baseHash", pair.baseHash},
                  {"file", pair.file},
                  {"bytes", pair.summary.archiveBytes},
                  {"fullArchiveBytes", result.fullArchiveBytes},
                  {"files", filesJson(pair.summary)},
                  {"sentWhole", std::move(whole)},
                  {"cacheHits", pair.summary.cacheHits},
                  {"seconds", pair.seconds},
                  {"peakMemoryBytes", pair.peakBytes},
                  {"kept", pair.kept}};
    // A kept delta has no "reason" member at all.
    if (!pair.kept) entry["reason"] = pair.reason;
    deltas.push_back(std::move(entry));
  }
  // nlohmann's default object keeps its keys sorted, which is why the members come out in order.
  const Json summary = {{"target", result.targetHash},
                        {"targetVersion", result.targetVersion},
                        {"fullArchiveBytes", result.fullArchiveBytes},
                        {"producer", options.create.producer},
                        {"codecs", codecsNote()},
                        {"maxShare", std::to_string(options.maxShare.numerator) + "/" +
                                         std::to_string(options.maxShare.denominator)},
                        {"maxMemoryBytes", options.create.maxMemory},
                        {"jobs", options.create.jobs},
                        {"deltas", std::move(deltas)}};
  // An indent of -1 gives a single line; invalid UTF-8, such as in a base path, is replaced rather
  // than thrown on.
  return summary.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace mirelo::delta
