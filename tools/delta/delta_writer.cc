#include "tools/delta/delta_writer.h"

#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "codesign/codesign.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"
#include "tools/delta/suffix_diff.h"
#include "update-format/delta/delta_codec.h"

namespace mirelo::delta {
namespace {

namespace stdfs = std::filesystem;

// What naming the suffix method adds to an item of the manifest, before compression.
constexpr size_t kSuffixMemberBytes = sizeof(",\"patch\":\"suffix\"") - 1;

// 2000-01-01 00:00:00 UTC: the time of every member.
constexpr time_t kMemberTime = 946684800;

struct FreeCContext {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};

void check(size_t result, const char* what) {
  if (ZSTD_isError(result)) throw std::runtime_error(std::string(what) + ": " + ZSTD_getErrorName(result));
}

std::string codeHashOf(const stdfs::path& bundle) {
  const codesign::SigningInformation info = codesign::StaticCode::createWithPath(bundle).signingInformation();
  return lowerHex(info.unique.data(), info.unique.size());
}

// One item of a bundle on disk.
struct Entry {
  ItemKind kind;
  uint32_t mode = 0;
  std::string target;
  uint64_t size = 0;
  std::string sha256;
};

std::string readFile(int folderFd, const std::string& path, uint64_t limit) {
  const UniqueFd fd = openFileBeneath(folderFd, path);
  return readAll(fd.get(), static_cast<size_t>(limit));
}

// Every item below `bundle`, by relative path (sorted, so folders come before what they
// hold), links not followed.
std::map<std::string, Entry> listBundle(const stdfs::path& bundle) {
  std::map<std::string, Entry> entries;
  TreeWalk walk(openFolder(bundle.string(), false), false);
  while (const WalkEntry* item = walk.next()) {
    if (item->statError != 0) throwErrno(item->statError, "lstat");
    Entry entry;
    entry.mode = item->status.st_mode & 07777;
    if (item->isDirectory()) {
      entry.kind = ItemKind::kFolder;
    } else if (item->isLink()) {
      entry.kind = ItemKind::kLink;
      entry.target = fs::readLinkAt(item->parentFd, item->name);
      if (entry.target.size() > kMaxLinkTarget) throw std::runtime_error(item->path + ": link target too long");
    } else if (item->isRegularFile()) {
      entry.kind = ItemKind::kFile;
      entry.size = static_cast<uint64_t>(item->status.st_size);
      const UniqueFd fd = fs::tryOpenFileAt(item->parentFd, item->name);
      if (!fd) throwErrno("openat");
      Sha256 digest;
      std::vector<char> buffer(1 << 20);
      for (;;) {
        const size_t n = fs::readSome(fd.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        digest.update(buffer.data(), n);
      }
      entry.sha256 = lowerHex(digest.finish());
    } else {
      throw std::runtime_error(item->path + " is neither a file, a folder nor a link");
    }
    entries.emplace(item->path, std::move(entry));
  }
  return entries;
}

// Counts a file item under its source, and a suffix patch among the patched ones.
void countFile(DeltaSummary& summary, const DeltaItem& item) {
  ++(item.source == Source::kUnchanged ? summary.unchanged
                                       : item.source == Source::kPatched ? summary.patched : summary.added);
  if (item.source == Source::kPatched && item.patch == PatchMethod::kSuffix) ++summary.suffixPatched;
}

int windowLogFor(uint64_t bytes) {
  int log = 10;
  while (log < kMaxWindowLog && (uint64_t{1} << log) < bytes) ++log;
  return log;
}

}  // namespace

std::string compressPayload(std::string_view content, std::string_view prefix) {
  std::unique_ptr<ZSTD_CCtx, FreeCContext> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kLevel), "level");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLogFor(prefix.size() + content.size())),
        "window");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0), "checksum");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_dictIDFlag, 0), "dictionary id");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1), "content size");
  if (!prefix.empty()) {
    // A large prefix is matched best with long-distance matching, as zstd's --patch-from does.
    if (prefix.size() > (size_t{1} << 23)) {
      check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1), "long matching");
    }
    check(ZSTD_CCtx_refPrefix(context.get(), prefix.data(), prefix.size()), "prefix");
  }
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const size_t size = ZSTD_compress2(context.get(), out.data(), out.size(), content.data(), content.size());
  check(size, "compress");
  out.resize(size);
  return out;
}

void writeDeltaArchive(const stdfs::path& out, const std::string& bundle, std::string_view manifestJson,
                       std::vector<DeltaMember> members) {
  members.push_back(DeltaMember{kManifestName, compressPayload(manifestJson, {})});
  std::sort(members.begin(), members.end(), [](const DeltaMember& a, const DeltaMember& b) { return a.name < b.name; });
  // The ZIP format keeps local time: fix the zone so that the bytes do not depend on it.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::error_code ignored;
  stdfs::remove(out, ignored);
  int error = 0;
  zip_t* archive = zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create " + out.string());
  try {
    for (const DeltaMember& member : members) {
      const std::string name = bundle + "/" + member.name;
      zip_source_t* source = zip_source_buffer(archive, member.bytes.data(), member.bytes.size(), 0);
      if (source == nullptr) throw std::runtime_error(zip_strerror(archive));
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
        throw std::runtime_error(zip_strerror(archive));
      }
      const auto at = static_cast<zip_uint64_t>(index);
      if (zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0 ||
          zip_file_set_mtime(archive, at, kMemberTime, 0) != 0 ||
          zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) != 0) {
        throw std::runtime_error(zip_strerror(archive));
      }
    }
    if (zip_close(archive) != 0) throw std::runtime_error(std::string("cannot write ") + out.string() + ": " + zip_strerror(archive));
  } catch (...) {
    zip_discard(archive);
    stdfs::remove(out, ignored);
    throw;
  }
}

DeltaSummary createDelta(const stdfs::path& base, const stdfs::path& target, const stdfs::path& out) {
  DeltaSummary summary;
  DeltaManifest& manifest = summary.manifest;
  manifest.bundle = target.filename().string();
  if (manifest.bundle.empty()) manifest.bundle = target.parent_path().filename().string();
  manifest.base = codeHashOf(base);
  manifest.target = codeHashOf(target);

  // Unchanged items that the base's signature seals need no digest of their own.
  const std::map<std::string, Sha256Digest> sealed = codesign::StaticCode::createWithPath(base).sealedFileDigests();
  const std::map<std::string, Entry> baseEntries = listBundle(base);
  const std::map<std::string, Entry> targetEntries = listBundle(target);
  // Where each content of the base can be found, the first path in order.
  std::map<std::string, std::string> baseByContent;
  for (const auto& [path, entry] : baseEntries) {
    if (entry.kind == ItemKind::kFile) baseByContent.emplace(entry.sha256 + ":" + std::to_string(entry.size), path);
  }
  const UniqueFd baseFd = openFolder(base.string(), false);
  const UniqueFd targetFd = openFolder(target.string(), false);
  std::vector<DeltaMember> members;
  for (const auto& [path, entry] : targetEntries) {
    DeltaItem item;
    item.path = path;
    item.kind = entry.kind;
    if (entry.kind == ItemKind::kFolder) {
      item.mode = entry.mode;
      ++summary.folders;
    } else if (entry.kind == ItemKind::kLink) {
      item.target = entry.target;
      ++summary.links;
    } else {
      item.mode = entry.mode;
      item.size = entry.size;
      item.sha256 = entry.sha256;
      summary.newBytes += entry.size;
      const auto samePath = baseEntries.find(path);
      const bool samePathFile = samePath != baseEntries.end() && samePath->second.kind == ItemKind::kFile;
      const auto sameContent = baseByContent.find(entry.sha256 + ":" + std::to_string(entry.size));
      if (samePathFile && samePath->second.sha256 == entry.sha256 && samePath->second.size == entry.size) {
        item.source = Source::kUnchanged;
        item.basePath = path;
      } else if (sameContent != baseByContent.end()) {
        item.source = Source::kUnchanged;
        item.basePath = sameContent->second;
      } else {
        const std::string content = readFile(targetFd.get(), path, UINT64_MAX >> 1);
        std::string payload = compressPayload(content, {});
        item.source = Source::kNew;
        if (samePathFile && samePath->second.size <= kMaxPrefixBytes) {
          const std::string prefix = readFile(baseFd.get(), path, kMaxPrefixBytes);
          std::string patch = compressPayload(content, prefix);
          if (patch.size() < payload.size()) {
            payload = std::move(patch);
            item.source = Source::kPatched;
          }
          // The suffix patch wins only where it saves more than the manifest member that
          // names it costs: executables whose code moved, mostly.
          std::optional<std::string> suffix = makeSuffixPatch(prefix, content);
          if (suffix && suffix->size() + kSuffixMemberBytes < payload.size()) {
            payload = std::move(*suffix);
            item.source = Source::kPatched;
            item.patch = PatchMethod::kSuffix;
          }
          if (item.source == Source::kPatched) {
            item.basePath = path;
            item.baseSha256 = samePath->second.sha256;
          }
        }
        item.payload = payloadName(members.size() + 1);
        summary.payloadBytes += payload.size();
        members.push_back(DeltaMember{item.payload, std::move(payload)});
      }
      if (item.source == Source::kUnchanged) {
        const auto seal = sealed.find(item.basePath);
        if (seal != sealed.end() && lowerHex(seal->second) == item.sha256) item.sha256.clear();
      }
      countFile(summary, item);
    }
    manifest.items.push_back(std::move(item));
  }
  const std::string json = encodeManifest(manifest);
  // What the helper would refuse is not written: the same strict decoder reads it back.
  if (!(decodeManifest(json) == manifest)) throw std::runtime_error("the manifest does not read back as written");
  writeDeltaArchive(out, manifest.bundle, json, std::move(members));
  summary.manifestBytes = compressPayload(json, {}).size();
  summary.archiveBytes = stdfs::file_size(out);
  return summary;
}

DeltaSummary inspectDelta(const stdfs::path& delta) {
  int error = 0;
  zip_t* archive = zip_open(delta.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) throw std::runtime_error(delta.string() + " is not a readable ZIP archive");
  DeltaSummary summary;
  try {
    std::string manifestText;
    bool found = false;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t status;
      if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &status) != 0) continue;
      const std::string name = status.name;
      const bool isManifest = name.ends_with(std::string("/") + kManifestName) &&
                              name.find('/') == name.size() - std::string(kManifestName).size() - 1;
      if (!isManifest) {
        summary.payloadBytes += status.size;
        continue;
      }
      if (status.size > kMaxManifestBytes) throw std::runtime_error("the manifest is too large");
      std::string compressed(static_cast<size_t>(status.size), '\0');
      zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
      if (file == nullptr) throw std::runtime_error("cannot read the manifest");
      const zip_int64_t got = zip_fread(file, compressed.data(), compressed.size());
      zip_fclose(file);
      if (got != static_cast<zip_int64_t>(compressed.size())) throw std::runtime_error("cannot read the manifest");
      summary.manifestBytes = compressed.size();
      decodeFrame(compressed, {}, kMaxManifestBytes, [&](const char* data, size_t size) { manifestText.append(data, size); });
      found = true;
    }
    if (!found) throw std::runtime_error(delta.string() + " holds no manifest");
    summary.manifest = decodeManifest(manifestText);
  } catch (...) {
    zip_discard(archive);
    throw;
  }
  zip_discard(archive);
  for (const DeltaItem& item : summary.manifest.items) {
    if (item.kind == ItemKind::kFolder) ++summary.folders;
    if (item.kind == ItemKind::kLink) ++summary.links;
    if (item.kind != ItemKind::kFile) continue;
    summary.newBytes += item.size;
    countFile(summary, item);
  }
  summary.archiveBytes = stdfs::file_size(delta);
  return summary;
}

}  // namespace mirelo::delta
