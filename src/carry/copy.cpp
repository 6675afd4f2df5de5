/*
 * Copies a folder tree through open folder descriptors. copy_profile_tree opens both roots,
 * copy_folder_at lists one folder and calls itself for subfolders, and copy_file_at copies one
 * regular file. Entries are opened by single name relative to their open parent, so swapping a
 * folder higher up for a link cannot lead the copy elsewhere. One running total goes by reference
 * through the recursion, so the cap holds for the whole tree. The first failure ends the copy and
 * travels up as text; clearing the partial copy is left to the caller.
 */
#include "carry/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "util/io_error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace carry {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

constexpr mode_t kPrivateFolder = 0700;

Failure os_failure(int code) {
  return Failure(util::io_error_description(util::IoError::from_errno(code)));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The whole name must match, case included: "Cache" is skipped, "Cache2" is not. A skipped folder
// takes its subtree with it.
bool is_skipped(const char* name) {
  std::string text = util::utf8_lossy(name);
  return std::ranges::find(kSkippedNames, text) != kSkippedNames.end();
}

// Opens the folder `name` of `parent` without following a link there.
util::UniqueFd open_folder_at(int parent, const char* name) {
  return util::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Creates (or reuses) the private folder `name` inside `parent` and opens it.
std::expected<util::UniqueFd, std::string> make_folder_at(int parent, const char* name) {
  // An existing entry passes here; if it is a link or a file, the open below fails.
  if (::mkdirat(parent, name, kPrivateFolder) != 0 && errno != EEXIST) return os_failure(errno);
  util::UniqueFd folder = open_folder_at(parent, name);
  if (!folder) return os_failure(errno);
  return folder;
}

std::expected<void, std::string> write_all(int to, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(to, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

std::expected<void, std::string> copy_file_at(int from_dir, int to_dir, const char* name,
                                              std::uint64_t& total, std::uint64_t cap) {
  // Non-blocking, so a pipe that took the file's place cannot hang the copy.
  util::UniqueFd from(
      ::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!from) return os_failure(errno);
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode)) return {};  // replaced by something else since the listing
  auto size = static_cast<std::uint64_t>(info.st_size);
  total += size;
  // Reaching the cap is allowed: with a cap of 100, files of 60 and 40 bytes pass and one more
  // byte fails. The check comes before the target is created.
  if (total > cap) return Failure(std::string(kTooBigText));

  // Owner-only: the copy holds another app's web storage.
  mode_t mode = info.st_mode & 0700;
  util::UniqueFd to(
      ::openat(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!to) return os_failure(errno);
  std::vector<char> buffer(std::size_t{1} << 16);
  // Only the size counted: a file that grows meanwhile cannot pass the cap.
  std::uint64_t left = size;
  while (left > 0) {
    ssize_t got = ::read(from.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // The file shrank since fstat: the copy ends short without a failure, though total keeps the
    // full size.
    if (got == 0) break;
    if (auto written = write_all(to.get(), buffer.data(), static_cast<std::size_t>(got)); !written)
      return written;
    left -= static_cast<std::uint64_t>(got);
  }
  // The mode given to openat is subject to the umask and ignored for an existing file, so it is
  // set again: a source of 0644 ends as 0600.
  if (::fchmod(to.get(), mode) != 0) return os_failure(errno);
  return {};
}

std::expected<void, std::string> copy_folder_at(int from_fd, int to_fd, std::uint64_t& total,
                                                std::uint64_t cap) {
  // closedir will close the descriptor that fdopendir took over, so the listing gets a duplicate
  // and from_fd stays open for the calls below.
  int listing_fd = ::fcntl(from_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return os_failure(errno);
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listing_fd));
  if (!listing) {
    int code = errno;
    ::close(listing_fd);
    return os_failure(code);
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return os_failure(errno);
      return {};
    }
    const char* name = entry->d_name;
    if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
    if (is_skipped(name)) continue;

    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      // Some file systems leave the type out of the listing. The link itself is examined, not its
      // target, so links are left behind here too.
      if (::fstatat(from_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
      if (S_ISDIR(info.st_mode))
        type = DT_DIR;
      else if (S_ISREG(info.st_mode))
        type = DT_REG;
      else
        continue;
    }
    if (type == DT_DIR) {
      util::UniqueFd from_child = open_folder_at(from_fd, name);
      if (!from_child) return os_failure(errno);
      auto to_child = make_folder_at(to_fd, name);
      if (!to_child) return std::unexpected(to_child.error());
      if (auto copied = copy_folder_at(from_child.get(), to_child->get(), total, cap); !copied)
        return copied;
    } else if (type == DT_REG) {
      if (auto copied = copy_file_at(from_fd, to_fd, name, total, cap); !copied) return copied;
    }
    // Links, pipes, sockets and devices are left behind.
  }
}

}  // namespace

std::expected<void, std::string> copy_profile_tree(const fs::path& source, const fs::path& target,
                                                   std::uint64_t& total, std::uint64_t cap) {
  std::error_code error;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), error);
    if (error) return os_failure(error.value());
  }
  if (::mkdir(target.c_str(), kPrivateFolder) != 0 && errno != EEXIST) return os_failure(errno);
  util::UniqueFd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) return os_failure(errno);
  // Unlike the target, the source itself may be a link to a folder.
  util::UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) return os_failure(errno);
  return copy_folder_at(from.get(), to.get(), total, cap);
}

}  // namespace carry
