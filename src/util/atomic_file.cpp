#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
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

// A name may take every byte a file name allows; the temporary's name keeps as much of it as
// fits beside "." and ".qm-<pid>-<n>.tmp" (pid below 2^22, n below 10^9).
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kTempNameOverhead = 1 + 4 + 7 + 1 + 9 + 4;
constexpr std::size_t kMaxTempPrefixBytes = kMaxNameBytes - kTempNameOverhead;
constexpr std::string_view kTempMarker = ".qm-";
constexpr std::string_view kTempEnding = ".tmp";
// Linux's largest process id is below 2^22.
constexpr std::uint64_t kPidLimit = std::uint64_t{1} << 22;

// "." and the name, cut at a character boundary so the whole temporary name fits.
std::string temp_prefix(std::string_view name) {
  std::string text = utf8_lossy(name);
  if (text.size() > kMaxTempPrefixBytes) {
    std::size_t cut = kMaxTempPrefixBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return "." + text + std::string(kTempMarker);
}

std::string temp_name(std::string_view prefix, int attempt) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long nanos = now.tv_sec < 0 ? 0 : now.tv_nsec;
  return std::string(prefix) + std::to_string(::getpid()) + "-" +
         std::to_string((nanos + attempt) % kNanosPerSecond) + std::string(kTempEnding);
}

// A decimal number as std::to_string writes one: digits, no sign, no leading zero but in "0".
std::optional<std::uint64_t> plain_number(std::string_view text, std::uint64_t below) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || value >= below) return std::nullopt;
  return value;
}

// The writer's pid of a temporary name's tail ("<pid>-<n>.tmp"), or none when the tail is not
// exactly what temp_name writes.
std::optional<pid_t> writer_of_tail(std::string_view tail) {
  if (!tail.ends_with(kTempEnding)) return std::nullopt;
  tail.remove_suffix(kTempEnding.size());
  const auto dash = tail.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = plain_number(tail.substr(0, dash), kPidLimit);
  if (!pid || *pid == 0 || !plain_number(tail.substr(dash + 1), kNanosPerSecond))
    return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// The writer's pid of a temporary of this prefix, or none.
std::optional<pid_t> temp_writer(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix)) return std::nullopt;
  return writer_of_tail(entry.substr(prefix.size()));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A write killed half-way leaves its temporary behind; the next write of the same target removes
// those whose writer has ended. A folder that cannot be listed is left as it is.
void remove_leftovers(int folder, std::string_view prefix) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing));
  if (!dir) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto writer = temp_writer(entry->d_name, prefix);
    if (!writer || *writer == ::getpid()) continue;
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    struct stat status {};
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode))
      ::unlinkat(folder, entry->d_name, 0);
  }
}

// The permission bits a new file gets here: 0666 less the process's umask, read without
// changing it (umask() would race with other threads creating files).
mode_t new_file_mode() {
  // Read through a close-on-exec descriptor: a stream would leave it open to a child started
  // meanwhile.
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  std::string text(4096, '\0');
  const ssize_t got = status ? ::read(status.get(), text.data(), text.size()) : -1;
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const auto at = text.find("\nUmask:");
  if (at == std::string::npos) return 0644;
  const auto first = text.find_first_of("01234567", at + 7);
  if (first == std::string::npos) return 0644;
  unsigned mask = 0;
  const auto parsed = std::from_chars(text.data() + first, text.data() + text.size(), mask, 8);
  if (parsed.ec == std::errc()) return static_cast<mode_t>(0666 & ~mask);
  return 0644;
}

// What stands at the target: nothing, a regular file (its status), or something a write must not
// replace. A folder is left to the rename to refuse; a link counts as what it leads to, and a
// dangling one as nothing.
struct TargetCheck {
  bool refused = false;
  std::optional<struct stat> regular;
};

TargetCheck check_target(int folder, const std::string& target) {
  struct stat status {};
  if (::fstatat(folder, target.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISREG(status.st_mode)) return {false, status};
  if (S_ISDIR(status.st_mode)) return {};
  if (S_ISLNK(status.st_mode)) {
    struct stat followed {};
    if (::fstatat(folder, target.c_str(), &followed, 0) != 0) return {};
    return {!S_ISREG(followed.st_mode), std::nullopt};
  }
  return {true, std::nullopt};
}

std::expected<void, IoError> sync_folder(int folder) {
  const int opened = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder the person may write but not read cannot be opened to sync; the rename stands.
  if (opened < 0) return {};
  UniqueFd listing(opened);
  while (::fsync(listing.get()) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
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

// Moves `content` into `fd` in the kernel: copy_file_range where both sides allow it, sendfile
// otherwise (a memfd and a file on another file system).
std::expected<void, IoError> copy_all(int fd, FdContent content) {
  off_t offset = 0;
  bool kernel_copy = true;
  while (static_cast<std::uint64_t>(offset) < content.size) {
    const auto chunk = static_cast<std::size_t>(
        std::min<std::uint64_t>(content.size - static_cast<std::uint64_t>(offset), kMaxWriteChunk));
    ssize_t n = 0;
    if (kernel_copy) {
      loff_t from = offset;
      n = ::copy_file_range(content.fd, &from, fd, nullptr, chunk, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
      if (n > 0) offset += n;
    } else {
      n = ::sendfile(fd, content.fd, &offset, chunk);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::fixed(kShortWriteText));
  }
  return {};
}

using Filler = std::function<std::expected<void, IoError>(int fd)>;

// Writes the temporary file's content and closes it; the caller removes it on failure. The file
// was created owner-only and takes its final mode only once its content is whole.
std::expected<void, IoError> fill(UniqueFd file, const Filler& content, mode_t mode) {
  if (auto written = content(file.get()); !written) return written;
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(IoError::from_errno(errno));
  if (auto flushed = flush_to_disk(file.get()); !flushed) return flushed;
  if (::close(file.release()) != 0 && errno != EINTR)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Every step relative to the folder already opened, so a link swapped into the path after the
// check cannot move the write elsewhere.
std::expected<void, IoError> replace_with(int folder, std::string_view name,
                                          const Filler& content) {
  const std::string target(name);
  const TargetCheck existing = check_target(folder, target);
  // A FIFO, device or socket is not content to replace with a file.
  if (existing.refused) return std::unexpected(IoError::fixed(kNotRegularFileText));
  // Only the permission bits: a set-user-ID bit must not pass to content a page wrote.
  const mode_t mode = existing.regular ? (existing.regular->st_mode & 0777) : new_file_mode();

  const std::string prefix = temp_prefix(name);
  remove_leftovers(folder, prefix);
  std::string temp;
  UniqueFd file;
  for (int attempt = 0;; ++attempt) {
    temp = temp_name(prefix, attempt);
    file.reset(
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) break;
    if (errno != EEXIST || attempt + 1 >= kTempNameAttempts)
      return std::unexpected(IoError::from_errno(errno));
  }

  auto result = fill(std::move(file), content, mode);
  if (result && ::renameat(folder, temp.c_str(), folder, target.c_str()) != 0)
    result = std::unexpected(IoError::from_errno(errno));
  if (!result) {
    ::unlinkat(folder, temp.c_str(), 0);
    return result;
  }
  // Until the folder is on disk, a power loss can bring the old content back.
  return sync_folder(folder);
}

}  // namespace

std::expected<void, IoError> replace_file_at(int folder, std::string_view name,
                                             std::span<const std::uint8_t> bytes) {
  return replace_with(folder, name, [bytes](int fd) { return write_all(fd, bytes); });
}

std::expected<void, IoError> replace_file_at(int folder, std::string_view name, FdContent content) {
  return replace_with(folder, name, [content](int fd) { return copy_all(fd, content); });
}

bool is_temporary_name(std::string_view name) {
  // The tail holds no ".qm-", so the last one ends the prefix.
  const auto marker = name.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker == 0 || !name.starts_with('.')) return false;
  const std::string_view target = name.substr(1, marker - 1);
  return !target.empty() && target.size() <= kMaxTempPrefixBytes && is_valid_utf8(target) &&
         writer_of_tail(name.substr(marker + kTempMarker.size())).has_value();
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
