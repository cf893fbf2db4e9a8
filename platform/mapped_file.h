#pragma once

// A file mapped into memory, for decoders that need random access to a large file (a patch's
// base, the file a patch makes) without holding it in the process's own memory: its pages
// belong to the page cache, which the kernel can write out and drop at any time, and
// releasePages() drops them from the process's resident set too.
//
// Another process may truncate a mapped file, or a volume may fail to hold a page written
// through the mapping; the kernel answers an access to such a page with SIGBUS. While a
// MappedFile exists, a handler of SIGBUS puts a page of zeros in place of the lost one and
// marks the mapping as damaged, so that the access goes on and the caller learns of it from
// damaged() instead of the process being killed. A SIGBUS at any other address keeps its
// previous disposition.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirelo {

class MappedFile {
 public:
  enum class Access { kRead, kWrite };

  // Maps the first `size` bytes of the open file `fd` (which must be open for writing too
  // for kWrite) as shared. A size of 0 maps nothing. Throws std::system_error.
  MappedFile(int fd, uint64_t size, Access access);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return std::string_view(data_, size_); }

  // Drops the mapping's pages from the resident set; their content stays in the page cache
  // (pages written through the mapping are still written to the file) and comes back on the
  // next access.
  void releasePages() const noexcept;

  // Whether an access hit a page that the file could not back (SIGBUS): what was read there
  // was zeros, and what was written there is lost.
  bool damaged() const noexcept;

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  int slot_ = -1;
};

}  // namespace mirelo
