/*
 * Lends out memfds and takes them back for reuse. fill picks an idle buffer or creates one, grows
 * it if it is too short, writes the bytes and wraps it in a Lease. Dropping the lease hands the
 * buffer to keep, which stores it or lets it close. Each filled lease shares ownership of the
 * pool, so the pool outlives it, and idle_bytes_ stays the sum of the idle capacities.
 */
#include "util/memfd_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace util {

MemfdPool::Lease& MemfdPool::Lease::operator=(Lease&& other) noexcept {
  // Without this test a self-move would give away the lease's own buffer. The old buffer must go
  // back before the members are overwritten.
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    fd_ = std::move(other.fd_);
    capacity_ = other.capacity_;
    size_ = other.size_;
  }
  return *this;
}

MemfdPool::Lease::~Lease() {
  give_back();
}

// Runs from the destructor and a noexcept assignment, so an exception from growing the idle list
// must not escape.
void MemfdPool::Lease::give_back() {
  try {
    if (pool_ && fd_) pool_->keep(std::move(fd_), capacity_);
  } catch (...) {
    // Not kept: the buffer closes with this lease.
  }
  fd_.reset();
  pool_.reset();
}

std::shared_ptr<MemfdPool> MemfdPool::create(std::size_t max_kept, std::uint64_t max_kept_bytes) {
  return std::shared_ptr<MemfdPool>(new MemfdPool(max_kept, max_kept_bytes));
}

MemfdPool::Buffer MemfdPool::take_idle(std::uint64_t size) {
  if (idle_.empty()) return {};
  // The smallest that holds the bytes; failing that the largest, grown, whose pages still count.
  auto best = idle_.end();
  // With idle capacities 4, 16 and 64, a request for 10 takes 16 and a request for 100 takes 64.
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    const bool fits = it->capacity >= size;
    if (best == idle_.end()) {
      best = it;
      continue;
    }
    const bool best_fits = best->capacity >= size;
    if ((fits && (!best_fits || it->capacity < best->capacity)) ||
        (!fits && !best_fits && it->capacity > best->capacity))
      best = it;
  }
  Buffer taken = std::move(*best);
  idle_.erase(best);
  idle_bytes_ -= taken.capacity;
  return taken;
}

void MemfdPool::keep(UniqueFd fd, std::uint64_t capacity) {
  // The subtraction cannot wrap, as idle_bytes_ never passes the bound. With 100 allowed and 70
  // idle, a buffer of 30 is kept and one of 40 closes on return.
  if (idle_.size() >= max_kept_ || capacity > max_kept_bytes_ - idle_bytes_) return;
  idle_bytes_ += capacity;
  idle_.push_back({std::move(fd), capacity});
}

std::expected<MemfdPool::Lease, std::string> MemfdPool::fill(std::span<const std::uint8_t> bytes) {
  const auto fail = [](const char* what) {
    return std::unexpected(std::string("memfd: ") + what + ": " + std::strerror(errno));
  };
  Buffer buffer = take_idle(bytes.size());
  if (!buffer.fd) {
    buffer.fd.reset(::memfd_create("qm-bytes", MFD_CLOEXEC));
    if (!buffer.fd) return fail("create");
  }
  // Buffers only grow, so capacity stays equal to the file's length. On a failure here or below,
  // the buffer closes instead of returning to the pool.
  if (buffer.capacity < bytes.size()) {
    if (::ftruncate(buffer.fd.get(), static_cast<off_t>(bytes.size())) != 0) return fail("size");
    buffer.capacity = bytes.size();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(buffer.fd.get(), bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  return Lease(shared_from_this(), std::move(buffer.fd), buffer.capacity, bytes.size());
}

}  // namespace util
