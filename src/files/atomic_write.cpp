#include "files/atomic_write.h"

#include <fcntl.h>

#include <cerrno>

#include "files/grants.h"
#include "files/path_parts.h"
#include "files/real_path.h"
#include "util/atomic_file.h"
#include "util/io_error.h"
#include "util/unique_fd.h"

namespace files {

using util::UniqueFd;

std::expected<void, std::string> atomic_write(std::string_view path, ByteView bytes,
                                              const WriteGate& gate) {
  const auto split = split_write_target(path);
  if (!split) return std::unexpected(std::string(split.error()));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(util::io_error_text(util::IoError::fixed(util::kNulInPathText)));
  // A relative path (a "qm-doc:" address among them) would resolve against whatever the working
  // folder happens to be: it names no file of the person's.
  if (!path.starts_with('/'))
    return std::unexpected(util::io_error_text(util::IoError::from_errno(ENOENT)));

  // O_PATH: a folder the person may write but not list is still a folder to write in.
  const std::string folder_path(split->folder);
  UniqueFd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(util::io_error_text(util::IoError::from_errno(errno)));
  if (gate) {
    const auto resolved = real_path_of(folder.get());
    if (!resolved) return std::unexpected(util::io_error_text(resolved.error()));
    if (!gate(join_resolved(*resolved, split->name)))
      return std::unexpected(std::string(kNotAllowedText));
  }
  if (auto replaced = util::replace_file_at(folder.get(), split->name, bytes); !replaced)
    return std::unexpected(util::io_error_text(replaced.error()));
  return {};
}

}  // namespace files
