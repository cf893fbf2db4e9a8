#include "platform/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/errno_error.h"

namespace mirelo {
namespace {

// The mappings that the SIGBUS handler answers for. A fixed table, read by the handler
// without a lock: a slot is in use while its start is not 0.
constexpr int kSlots = 64;
struct Slot {
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};
Slot slots[kSlots];

// The handler is installed while at least one mapping exists, and the previous disposition
// put back after the last one.
std::mutex installMutex;
int users = 0;
struct sigaction previous {};
uintptr_t pageSize = 4096;

void onBusError(int, siginfo_t* info, void*) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& slot : slots) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start == 0 || address < start || address >= slot.end.load(std::memory_order_acquire)) continue;
    // A private page of zeros in place of the one the file cannot back; the access that
    // faulted is made again on it when the handler returns.
    void* page = reinterpret_cast<void*>(address & ~(pageSize - 1));
    if (::mmap(page, pageSize, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
      slot.damaged.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  // Not a page of ours: the previous disposition takes the same fault when it happens again.
  ::sigaction(SIGBUS, &previous, nullptr);
}

int claimSlot() {
  const std::lock_guard lock(installMutex);
  int claimed = -1;
  for (int i = 0; i < kSlots; ++i) {
    uintptr_t free = 0;
    // A claimed slot holds 1 until its mapping is made, which no address matches.
    if (slots[i].start.compare_exchange_strong(free, 1)) {
      claimed = i;
      break;
    }
  }
  if (claimed < 0) throwErrno(EMFILE, "mmap");
  if (users == 0) {
    pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &previous) != 0) {
      const int error = errno;
      slots[claimed].start.store(0);
      throwErrno(error, "sigaction");
    }
  }
  ++users;
  return claimed;
}

void freeSlot(int slot) noexcept {
  const std::lock_guard lock(installMutex);
  slots[slot].start.store(0, std::memory_order_release);
  slots[slot].end.store(0, std::memory_order_release);
  slots[slot].damaged.store(false, std::memory_order_release);
  if (--users == 0) ::sigaction(SIGBUS, &previous, nullptr);
}

}  // namespace

MappedFile::MappedFile(int fd, uint64_t size, Access access) {
  if (size == 0) return;
  if (size > SIZE_MAX / 2) throwErrno(EFBIG, "mmap");
  slot_ = claimSlot();
  const int protection = access == Access::kWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* at = ::mmap(nullptr, static_cast<size_t>(size), protection, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) {
    const int error = errno;
    freeSlot(slot_);
    throwErrno(error, "mmap");
  }
  data_ = static_cast<char*>(at);
  size_ = static_cast<size_t>(size);
  const uintptr_t start = reinterpret_cast<uintptr_t>(at);
  slots[slot_].damaged.store(false, std::memory_order_release);
  slots[slot_].end.store(start + ((size_ + pageSize - 1) & ~(pageSize - 1)), std::memory_order_release);
  slots[slot_].start.store(start, std::memory_order_release);
}

MappedFile::~MappedFile() {
  if (data_ == nullptr) return;
  // Out of the table first: once unmapped, the addresses may serve another mapping.
  freeSlot(slot_);
  ::munmap(data_, size_);
}

void MappedFile::releasePages() const noexcept {
  if (data_ != nullptr) ::madvise(data_, size_, MADV_DONTNEED);
}

bool MappedFile::damaged() const noexcept {
  return slot_ >= 0 && data_ != nullptr && slots[slot_].damaged.load(std::memory_order_acquire);
}

}  // namespace mirelo
