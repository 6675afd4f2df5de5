#pragma once

// A file read the way qm_read_file answers a page, for tests of what pages get.

#include <expected>
#include <string>
#include <string_view>

#include "files/file_access.h"
#include "files/grants.h"
#include "util/memfd.h"

namespace testing_support {

// The command's checks, the file's bytes moved into a sealed memfd as the command moves them, and
// that memfd read back with the checks the web process makes of it (sealed, of the announced size).
inline std::expected<std::string, std::string> read_as_page(const files::Grants& grants,
                                                            std::string_view path) {
  auto opened = files::open_file_for_read(grants, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto sealed = util::sealed_memfd_from_file(opened->fd.get());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto bytes = util::read_sealed_memfd(sealed->first.get(), sealed->second);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace testing_support
