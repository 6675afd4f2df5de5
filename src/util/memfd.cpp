/*
 * Moves bytes through memfds. The sending side fills one, from memory or from another descriptor,
 * and seals it once the content is complete. The receiving side checks the announced size against
 * the limit, then the descriptor, and only then allocates and reads. The sealed and unsealed
 * readers share one read loop and differ in the check made before it.
 */
#include "util/memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace util {
namespace {

// A descriptor counts as sealed only with all four present; further seals are accepted, since the
// check masks with this set.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

}  // namespace

std::string transfer_too_large_text(std::uint64_t size) {
  return "transfer too large: " + std::to_string(size) + " bytes, at most " +
         std::to_string(kTransferLimit);
}

std::expected<UniqueFd, std::string> sealed_memfd(std::span<const std::uint8_t> bytes) {
  // Without MFD_ALLOW_SEALING a memfd starts out closed to new seals, and the F_ADD_SEALS below
  // would fail.
  UniqueFd fd(::memfd_create("qm-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(std::string("memfd: ") + std::strerror(errno));
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
    return std::unexpected(std::string("memfd: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("memfd: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Sealing comes last because F_SEAL_WRITE would make the writes above fail.
  if (::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals) != 0)
    return std::unexpected(std::string("memfd: ") + std::strerror(errno));
  return fd;
}

std::expected<std::pair<UniqueFd, std::uint64_t>, std::string> sealed_memfd_from_file(int fd) {
  UniqueFd out(::memfd_create("qm-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!out) return std::unexpected(std::string("memfd: ") + std::strerror(errno));
  std::uint64_t total = 0;
  // One byte past the limit is enough to know a file that grew while it was read is too large.
  while (total <= kTransferLimit) {
    // With a limit of 2^31, two full steps of 2^30 reach it and the third asks for one byte. A
    // file of exactly the limit then reads 0 and is accepted; a longer one brings the total to
    // 2^31 + 1, which ends the loop and is refused.
    const std::uint64_t step = std::min<std::uint64_t>(kTransferLimit + 1 - total, 1 << 30);
    // The null offset makes sendfile read from the descriptor's own position and advance it, so
    // each pass goes on where the last one stopped.
    ssize_t n = ::sendfile(out.get(), fd, nullptr, static_cast<std::size_t>(step));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("memfd: ") + std::strerror(errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  if (!within_transfer_limit(total)) return std::unexpected(transfer_too_large_text(total));
  if (::fcntl(out.get(), F_ADD_SEALS, kRequiredSeals) != 0)
    return std::unexpected(std::string("memfd: ") + std::strerror(errno));
  return std::pair{std::move(out), total};
}

bool is_sealed_of_size(int fd, std::uint64_t size) {
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) return false;
  struct stat st {};
  // The seals are checked first: with shrinking and growing ruled out, the length seen here can no
  // longer change.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

bool is_memfd_of_at_least(int fd, std::uint64_t size) {
  // Only memfds answer for seals; a pipe or a socket here could hold a reader forever.
  if (::fcntl(fd, F_GET_SEALS) < 0) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) >= size;
}

namespace {

// Callers bound `size` first, as the whole vector is allocated up front. pread leaves the file
// position alone, which a sender may share through its duplicate of the descriptor. Reaching the
// end early is an error, so a result holds exactly `size` bytes.
std::expected<std::vector<std::uint8_t>, std::string> read_prefix(int fd, std::uint64_t size) {
  std::vector<std::uint8_t> out(size);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("bytes: short transfer"));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_sealed_memfd(int fd,
                                                                        std::uint64_t size) {
  if (!within_transfer_limit(size)) return std::unexpected(transfer_too_large_text(size));
  if (!is_sealed_of_size(fd, size))
    return std::unexpected(std::string("bytes: unsealed or short transfer"));
  return read_prefix(fd, size);
}

std::expected<std::vector<std::uint8_t>, std::string> read_memfd_prefix(int fd,
                                                                        std::uint64_t size) {
  if (!within_transfer_limit(size)) return std::unexpected(transfer_too_large_text(size));
  if (!is_memfd_of_at_least(fd, size))
    return std::unexpected(std::string("bytes: unsealed or short transfer"));
  return read_prefix(fd, size);
}

}  // namespace util
