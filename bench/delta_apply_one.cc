// Applies one payload of a delta to its base file as the helper does (the base mapped and
// hashed first, the output decoded into a mapped file, the pages of both dropped from the
// resident set every MiB, the output hashed afterwards) into an unnamed temporary file,
// for the per-file figures of bench/delta_real_programs.sh. Prints the seconds the
// application took; the peak memory is the process's, as GNU time reports it around this
// program.
//
//   delta_apply_one zstd|suffix|sliced BASE PAYLOAD SIZE

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "update-format/delta/delta_codec.h"
#include "update-format/delta/item_content.h"

int main(int argc, char** argv) {
  using namespace mirelo;
  if (argc != 5) {
    std::fprintf(stderr, "usage: delta_apply_one zstd|suffix|sliced BASE PAYLOAD SIZE\n");
    return 2;
  }
  try {
    const std::string method = argv[1];
    const UniqueFd baseFd(::open(argv[2], O_RDONLY | O_CLOEXEC));
    const UniqueFd payloadFd(::open(argv[3], O_RDONLY | O_CLOEXEC));
    std::FILE* scratch = std::tmpfile();
    if (!baseFd || !payloadFd || scratch == nullptr) throw std::runtime_error("cannot open the base, the payload or a temporary file");
    delta::DeltaItem item;
    item.path = argv[2];
    item.source = delta::Source::kPatched;
    item.patch = delta::patchMethodNamed(method).value_or(delta::PatchMethod::kZstdPrefix);
    item.size = std::strtoull(argv[4], nullptr, 10);
    const auto start = std::chrono::steady_clock::now();
    Sha256 baseDigest;
    std::string buffer(size_t{1} << 20, '\0');
    uint64_t baseSize = 0;
    for (size_t n; (n = fs::readSomeAt(baseFd.get(), buffer.data(), buffer.size(), baseSize)) > 0; baseSize += n) {
      baseDigest.update(buffer.data(), n);
    }
    baseDigest.finish();
    const MappedFile base(baseFd.get(), baseSize, MappedFile::Access::kRead);
    const int outFd = ::fileno(scratch);
    if (fs::setSize(outFd, item.size) != 0) throw std::runtime_error("cannot size the output");
    const MappedFile out(outFd, item.size, MappedFile::Access::kWrite);
    const delta::Reader read = [&](char* into, size_t size) { return fs::readSome(payloadFd.get(), into, size); };
    delta::decodeItemContent(item, base.view(), read, std::span<char>(out.data(), out.size()), [&](uint64_t) {
      out.releasePages();
      base.releasePages();
    });
    Sha256 digest;
    for (uint64_t offset = 0; offset < item.size;) {
      const size_t n = fs::readSomeAt(outFd, buffer.data(), buffer.size(), offset);
      if (n == 0) throw std::runtime_error("the output is cut short");
      digest.update(buffer.data(), n);
      offset += n;
    }
    digest.finish();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fclose(scratch);
    std::printf("%.6f\n", took.count());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "delta_apply_one: %s\n", error.what());
    return 1;
  }
}
