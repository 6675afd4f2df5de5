#include "files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/grants.h"
#include "files/io_error.h"
#include "files/path_parts.h"
#include "util/utf8.h"
#include "files/real_path.h"
#include "util/unique_fd.h"

namespace files {

using util::UniqueFd;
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
  return "." + util::utf8_lossy(name) + ".qm-" + std::to_string(::getpid()) + "-" +
         std::to_string((nanos + attempt) % kNanosPerSecond) + ".tmp";
}

std::expected<void, IoError> write_all(int fd, ByteView bytes) {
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
std::expected<void, IoError> fill(UniqueFd file, ByteView bytes, const struct stat* kept) {
  // Only the permission bits: a set-user-ID bit must not pass to content a page wrote.
  if (kept && ::fchmod(file.get(), kept->st_mode & 0777) != 0)
    return std::unexpected(IoError::from_errno(errno));
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (auto flushed = flush_to_disk(file.get()); !flushed) return flushed;
  if (::close(file.release()) != 0 && errno != EINTR)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Every step relative to the folder already opened, so a link swapped into the path after the
// check cannot move the write elsewhere.
std::expected<void, IoError> replace_entry(int folder, std::string_view name, ByteView bytes) {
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

}  // namespace

std::expected<void, std::string> atomic_write(std::string_view path, ByteView bytes,
                                              const WriteGate& gate) {
  const auto split = split_write_target(path);
  if (!split) return std::unexpected(std::string(split.error()));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(io_error_text(IoError::fixed(kNulInPathText)));
  // A relative path (a "qm-doc:" address among them) would resolve against whatever the working
  // folder happens to be: it names no file of the person's.
  if (!path.starts_with('/')) return std::unexpected(io_error_text(IoError::from_errno(ENOENT)));

  // O_PATH: a folder the person may write but not list is still a folder to write in.
  const std::string folder_path(split->folder);
  UniqueFd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(io_error_text(IoError::from_errno(errno)));
  if (gate) {
    const auto resolved = real_path_of(folder.get());
    if (!resolved) return std::unexpected(io_error_text(resolved.error()));
    if (!gate(join_resolved(*resolved, split->name)))
      return std::unexpected(std::string(kNotAllowedText));
  }
  if (auto replaced = replace_entry(folder.get(), split->name, bytes); !replaced)
    return std::unexpected(io_error_text(replaced.error()));
  return {};
}

}  // namespace files
