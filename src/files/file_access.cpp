#include "files/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "commands/body_bytes.h"
#include "files/lower_case.h"
#include "files/real_path.h"
#include "util/atomic_file.h"
#include "util/io_error.h"
#include "util/memfd.h"
#include "util/percent.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace files {

using util::UniqueFd;
namespace {

using nlohmann::ordered_json;

std::unexpected<std::string> refusal() {
  return std::unexpected(std::string(kNotAllowedText));
}

std::unexpected<std::string> failure(const util::IoError& error) {
  return std::unexpected(util::io_error_text(error));
}

std::unexpected<std::string> failure_of_errno() {
  return failure(util::IoError::from_errno(errno));
}

// What every command checks of an allowed path before the first system call: a NUL byte would
// cut the path short there, and a relative path (a "qm-doc:" address among them) would resolve
// against whatever the working folder happens to be.
std::optional<util::IoError> unusable_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return util::IoError::fixed(util::kNulInPathText);
  if (!path.starts_with('/')) return util::IoError::from_errno(ENOENT);
  return std::nullopt;
}

// Opens `path` (links followed) and checks that what was opened lies within the grants.
// Gives the descriptor, or the command error.
std::expected<UniqueFd, std::string> open_granted(const Grants& grants, std::string_view path,
                                                  int flags) {
  if (const auto unusable = unusable_path(path)) return failure(*unusable);
  const std::string owned(path);
  UniqueFd fd(::open(owned.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (!fd) return failure_of_errno();
  const auto resolved = real_path_of(fd.get());
  if (!resolved) return failure(resolved.error());
  if (!grants.allows_resolved(*resolved, ResolvedPlace::kOpened)) return refusal();
  return fd;
}

ordered_json mtime_of(const struct stat& status) {
  if (status.st_mtim.tv_sec < 0) return nullptr;
  const std::int64_t millis =
      std::int64_t{status.st_mtim.tv_sec} * 1000 + status.st_mtim.tv_nsec / 1'000'000;
  return static_cast<double>(millis);
}

struct Listed {
  std::string name;
  bool dir;
  std::string key;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<std::string> decode_path_header(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  auto decoded = util::percent_decode(value);
  if (!decoded || !util::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

std::expected<OpenedFile, std::string> open_file_for_read(const Grants& grants,
                                                          std::string_view path) {
  if (!grants.is_path_allowed(path)) return refusal();
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  auto fd = open_granted(grants, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) return failure_of_errno();
  if (S_ISDIR(status.st_mode)) return failure(util::IoError::from_errno(EISDIR));
  // A FIFO, socket or device would hang the worker or never end.
  if (!S_ISREG(status.st_mode)) return failure(util::IoError::fixed(util::kNotRegularFileText));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (!util::within_transfer_limit(size))
    return std::unexpected(util::transfer_too_large_text(size));
  return OpenedFile{std::move(*fd), size};
}

std::expected<void, std::string> write_file(const Grants& grants,
                                            std::optional<std::string_view> header,
                                            std::optional<WriteContent> body) {
  const auto path = header ? decode_path_header(*header) : std::nullopt;
  if (!path) return std::unexpected(std::string(kMissingPathText));
  if (!body) return std::unexpected(std::string(commands::kExpectedBytes));
  if (!grants.is_path_allowed(*path)) return refusal();
  return atomic_write(*path, *body, [&](std::string_view resolved_target) {
    return grants.allows_resolved(resolved_target, ResolvedPlace::kWriteTarget);
  });
}

std::expected<ordered_json, std::string> stat_path(const Grants& grants, std::string_view path) {
  if (!grants.is_path_allowed(path)) return refusal();
  if (unusable_path(path)) return nullptr;
  // O_PATH: the status of a FIFO or device without opening it for reading.
  const std::string owned(path);
  UniqueFd fd(::open(owned.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return nullptr;
  const auto resolved = real_path_of(fd.get());
  if (!resolved) return nullptr;
  if (!grants.allows_resolved(*resolved, ResolvedPlace::kOpened)) return refusal();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  ordered_json answer = ordered_json::object();
  answer["size"] = static_cast<std::uint64_t>(status.st_size);
  answer["mtime"] = mtime_of(status);
  return answer;
}

std::expected<ordered_json, std::string> list_dir(const Grants& grants, std::string_view path) {
  if (!grants.is_path_allowed(path)) return refusal();
  auto fd = open_granted(grants, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd->get()));
  if (!dir) return failure_of_errno();
  fd->release();

  std::vector<Listed> entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // A write's temporary file (one in progress, or left by a writer that died) is no file of
    // the person's.
    if (name == "." || name == ".." || util::is_temporary_name(name)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      is_dir = ::fstatat(::dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(status.st_mode);
    }
    std::string text = util::utf8_lossy(name);
    std::string key = unicode_lower(text);
    entries.push_back(Listed{std::move(text), is_dir, std::move(key)});
  }
  // Stable: names equal once lower-cased keep the order the system listed them in.
  std::ranges::stable_sort(entries, [](const Listed& a, const Listed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });

  ordered_json answer = ordered_json::array();
  for (Listed& entry : entries) {
    ordered_json item = ordered_json::object();
    item["name"] = std::move(entry.name);
    item["dir"] = entry.dir;
    answer.push_back(std::move(item));
  }
  return answer;
}

}  // namespace files
