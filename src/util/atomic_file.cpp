#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "util/unique_fd.h"
#include "util/utf8.h"

namespace util {
namespace {

// A name already taken (a leftover of a crashed write, or a write of the same target in the
// same nanosecond) is passed over for another; this bounds how often.
constexpr int kTempNameAttempts = 64;
constexpr long kNanosPerSecond = 1'000'000'000;
// One write call is kept under the size Linux transfers at most per call.
constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 30;

std::string temp_name(std::string_view name, int attempt) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long nanos = now.tv_sec < 0 ? 0 : now.tv_nsec;
  return "." + utf8_lossy(name) + ".qm-" + std::to_string(::getpid()) + "-" +
         std::to_string((nanos + attempt) % kNanosPerSecond) + ".tmp";
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min(bytes.size() - done, kMaxWriteChunk);
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::fixed(kShortWriteText));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> flush_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// Writes the temporary file's content and closes it; the caller removes it on failure.
std::expected<void, IoError> fill(UniqueFd file, std::span<const std::uint8_t> bytes,
                                  const struct stat* kept) {
  // Only the permission bits: a set-user-ID bit must not pass to content a page wrote.
  if (kept && ::fchmod(file.get(), kept->st_mode & 0777) != 0)
    return std::unexpected(IoError::from_errno(errno));
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (auto flushed = flush_to_disk(file.get()); !flushed) return flushed;
  if (::close(file.release()) != 0 && errno != EINTR)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

// Every step relative to the folder already opened, so a link swapped into the path after the
// check cannot move the write elsewhere.
std::expected<void, IoError> replace_file_at(int folder, std::string_view name,
                                             std::span<const std::uint8_t> bytes) {
  const std::string target(name);
  struct stat old {};
  const bool keep_mode =
      ::fstatat(folder, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

  std::string temp;
  UniqueFd file;
  for (int attempt = 0;; ++attempt) {
    temp = temp_name(name, attempt);
    file.reset(
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file) break;
    if (errno != EEXIST || attempt + 1 >= kTempNameAttempts)
      return std::unexpected(IoError::from_errno(errno));
  }

  auto result = fill(std::move(file), bytes, keep_mode ? &old : nullptr);
  if (result && ::renameat(folder, temp.c_str(), folder, target.c_str()) != 0)
    result = std::unexpected(IoError::from_errno(errno));
  if (!result) ::unlinkat(folder, temp.c_str(), 0);
  return result;
}

bool write_state_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  const std::string name = path.filename().string();
  return replace_file_at(
             folder.get(), name,
             std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
      .has_value();
}

}  // namespace util
