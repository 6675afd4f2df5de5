#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace util {

// Memfds kept for carrying bytes to another process and written again for later transfers, so a
// transfer writes into pages it already has instead of faulting in fresh ones. They are never
// sealed: fit only for bytes the receiver copies on without trusting them to stay put. One
// thread only.
class MemfdPool : public std::enable_shared_from_this<MemfdPool> {
 public:
  // A buffer in use by one transfer; back in the pool (or closed, past its bounds) when dropped.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // The buffer, its first `size()` bytes the transfer's; what lies past them is not.
    int fd() const { return fd_.get(); }
    std::uint64_t size() const { return size_; }
    explicit operator bool() const { return static_cast<bool>(fd_); }

   private:
    friend class MemfdPool;
    Lease(std::shared_ptr<MemfdPool> pool, UniqueFd fd, std::uint64_t capacity, std::uint64_t size)
        : pool_(std::move(pool)), fd_(std::move(fd)), capacity_(capacity), size_(size) {}
    void give_back();

    std::shared_ptr<MemfdPool> pool_;
    UniqueFd fd_;
    std::uint64_t capacity_ = 0;
    std::uint64_t size_ = 0;
  };

  // Keeps at most `max_kept` idle buffers of at most `max_kept_bytes` together.
  static std::shared_ptr<MemfdPool> create(std::size_t max_kept, std::uint64_t max_kept_bytes);

  // A buffer no other lease holds, with `bytes` at its start.
  std::expected<Lease, std::string> fill(std::span<const std::uint8_t> bytes);

  std::size_t idle_count() const { return idle_.size(); }
  std::uint64_t idle_bytes() const { return idle_bytes_; }

 private:
  struct Buffer {
    UniqueFd fd;
    std::uint64_t capacity = 0;
  };

  MemfdPool(std::size_t max_kept, std::uint64_t max_kept_bytes)
      : max_kept_(max_kept), max_kept_bytes_(max_kept_bytes) {}
  Buffer take_idle(std::uint64_t size);
  void keep(UniqueFd fd, std::uint64_t capacity);

  std::size_t max_kept_;
  std::uint64_t max_kept_bytes_;
  std::vector<Buffer> idle_;
  std::uint64_t idle_bytes_ = 0;
};

}  // namespace util
