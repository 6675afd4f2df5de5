#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/unique_fd.h"

#include "files/atomic_write.h"
#include "files/grants.h"

namespace files {

// The work of the four page file commands, once the dispatcher has taken their inputs. Each
// answers its success value or the command error text. Reading and writing whole files block:
// run them on the blocking pool.

inline constexpr std::string_view kMissingPathText = "missing path";

// The "x-qm-path" header's value decoded: visible ASCII and tab only, "%" and two hexadecimal
// digits for a byte, every other byte for itself, the result well-formed UTF-8.
std::optional<std::string> decode_path_header(std::string_view value);

// The checks of qm_read_file: up to the open regular file, whose size is within the transfer
// limit. Its bytes go on from the descriptor straight into a sealed memfd for the page
// (util::sealed_memfd_from_file), never through this process's memory.
struct OpenedFile {
  util::UniqueFd fd;
  std::uint64_t size = 0;
};
std::expected<OpenedFile, std::string> open_file_for_read(const Grants& grants,
                                                          std::string_view path);

// qm_write_file: `header` is the "x-qm-path" value (none when absent), `body` what the byte
// argument rule made of the request body (none when it is not bytes). Success answers null.
std::expected<void, std::string> write_file(const Grants& grants,
                                            std::optional<std::string_view> header,
                                            std::optional<WriteContent> body);

// qm_stat: {"size", "mtime"} of a regular file, in this order, or null for anything else.
std::expected<nlohmann::ordered_json, std::string> stat_path(const Grants& grants,
                                                             std::string_view path);

// qm_list_dir: [{"name", "dir"}, …], folders first, then by lower-cased name.
std::expected<nlohmann::ordered_json, std::string> list_dir(const Grants& grants,
                                                            std::string_view path);

}  // namespace files
