#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace files {

// The limits a grant operation cuts its list to (longer lists read from grants.json stay as they
// are until the next grant of their kind).
inline constexpr std::size_t kMaxFileGrants = 1000;
inline constexpr std::size_t kMaxFolderGrants = 100;

inline constexpr std::string_view kNotAllowedText =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";
inline constexpr std::string_view kDocAddressPrefix = "qm-doc:/";
inline constexpr std::string_view kSheetSetExtension = "qmsheets";
inline constexpr std::string_view kGrantsFileName = "grants.json";

// A document named by its key in a document store rather than by a path.
struct DocGrant {
  std::string key;
  std::string uri;
  std::string name;
  bool dir = false;

  bool operator==(const DocGrant&) const = default;
};

struct GrantList {
  std::vector<std::string> files;  // newest first
  std::vector<std::string> dirs;   // newest first
  std::vector<DocGrant> docs;      // in the order of grants.json

  bool operator==(const GrantList&) const = default;
};

// A document grant that allows a "qm-doc:" address, and the components after its name.
struct DocMatch {
  DocGrant grant;
  std::vector<std::string> rest;
};

// The grant text of a path: absolute, no ".." component, trailing '/' and backslashes removed,
// ill-formed UTF-8 replaced; none when the path is refused. Nothing is looked up.
std::optional<std::string> clean_path(std::string_view path);

// grants.json as read (strictly: none when anything is off) and as written (exact bytes).
std::optional<GrantList> parse_grants_json(std::string_view text);
std::string grants_json_text(const GrantList& lists);

// How the resolved place of an operation is compared with the grants.
enum class ResolvedPlace {
  // The file or folder an open reached, every link followed: a file grant matches when it
  // resolves to it.
  kOpened,
  // The file name a write replaces, inside its resolved folder: a file grant matches when it
  // names that entry (a granted link is replaced, not followed).
  kWriteTarget,
};

// Writes grants.json whole; by default through a replaced file (util::write_state_file). A failed
// write is dropped: the grants hold in memory for this run.
using GrantsWriter = std::function<void(const std::filesystem::path&, const std::string& text)>;

// The one record of what a page may reach. Shared by the event-loop thread and command tasks:
// one mutex guards the lists. grants.json is written from a copy taken under it, after it is
// released, so no check waits for a disk; saves are one at a time, and a copy older than the one
// already written is never written, so the file always holds one whole state, the latest.
class Grants {
 public:
  Grants(std::optional<std::filesystem::path> grants_path, GrantList lists,
         GrantsWriter writer = {});
  Grants(const Grants&) = delete;
  Grants& operator=(const Grants&) = delete;

  void grant_file(std::string_view path);
  void grant_folder(std::string_view path);
  // grant_file, and grant_folder on the file's folder when it is a sheet set.
  void grant_picked_path(std::string_view path);

  // Whether a page may reach `path` (or the "qm-doc:" address). A raw path that its cleaned form
  // differs from by trailing backslashes names another file than any grant and is refused.
  bool is_path_allowed(std::string_view path) const;
  std::optional<DocMatch> resolve_doc_uri(std::string_view address) const;

  // Whether a place that the file system resolved (no links left in it) lies within the grants,
  // each grant taken at its own resolved place. What the page named passed is_path_allowed;
  // this catches a symbolic link inside a granted folder that leads elsewhere.
  bool allows_resolved(std::string_view resolved, ResolvedPlace place) const;

  // Appends another app's grants after the present ones; the number added.
  std::size_t merge_grants_file(const std::filesystem::path& other);

  GrantList lists() const;
  const std::optional<std::filesystem::path>& grants_path() const { return grants_path_; }

 private:
  void grant(std::vector<std::string> GrantList::*list, std::size_t limit, std::string_view path);
  bool allows_text_locked(std::string_view cleaned) const;

  // grants.json's bytes of the lists as they stand, numbered in the order of the changes.
  struct Snapshot {
    std::uint64_t generation = 0;
    std::string text;
  };
  std::optional<Snapshot> snapshot_locked();
  void save(std::optional<Snapshot> snapshot);

  const std::optional<std::filesystem::path> grants_path_;
  const GrantsWriter writer_;
  mutable std::mutex mutex_;
  GrantList lists_;
  std::uint64_t generation_ = 0;  // under mutex_

  std::mutex save_mutex_;
  std::uint64_t saved_generation_ = 0;  // under save_mutex_
};

// The grants of grants.json at `grants_path` (empty lists when it is missing or malformed); with
// no path, grants live in memory only.
Grants load_grants(std::optional<std::filesystem::path> grants_path);

}  // namespace files
