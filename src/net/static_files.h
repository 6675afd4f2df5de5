#pragma once

// The one way a request path becomes a file under a served folder, shared by the shell's own
// scheme and the LAN port. Each server keeps the rules, content types and answers of its own; the
// walk (decode, check, join, folder index, final checks) is the same.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace net {

inline constexpr std::string_view kFolderIndex = "index.html";

struct StaticFileRules {
  // "%+5" reads as the byte 5, as a reader of signed hexadecimal numbers would take it.
  bool plus_sign_escapes = false;
  // Bytes that name nothing once decoded (a NUL never names a file anywhere).
  std::string_view refused_bytes;
  // Any component starting with "." is refused (hidden files and folders, ".."); otherwise only
  // ".." is, and a "." standing first.
  bool refuse_hidden = false;
  // A final "." names the folder it stands in, as a final "/" does.
  bool final_dot_is_folder = false;
  // The file must lie inside the root once links are followed; the answer is then canonical.
  bool confine_to_root = false;
};

struct StaticFile {
  std::filesystem::path file;
  std::filesystem::path root;  // canonical when the rules confine to the root, else as given
};

// The bytes a request path stands for; none for a broken escape or a NUL byte.
std::optional<std::string> decode_static_path(std::string_view encoded_path,
                                              const StaticFileRules& rules);

// Where under `root` a request path points, before the file system is asked.
struct StaticPath {
  std::filesystem::path joined;
  bool names_folder = false;  // the path ends in a folder ("/" or, by the rules, "/."): its index
};

// The path under `root` that `encoded_path` (still percent-encoded, without query) names, or none
// when the rules refuse it. Pure: nothing on disk is looked at.
std::optional<StaticPath> static_path_under(const std::filesystem::path& root,
                                            std::string_view encoded_path,
                                            const StaticFileRules& rules);

// The existing regular file under `root` that `encoded_path` (still percent-encoded, without query)
// names: a folder stands for its index.html. None when the rules refuse the path or nothing is
// there. Examines the file system: call it off any event loop.
std::optional<StaticFile> resolve_static_file(const std::filesystem::path& root,
                                              std::string_view encoded_path,
                                              const StaticFileRules& rules);

}  // namespace net
