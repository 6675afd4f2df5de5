/*
 * Decides whether a page may reach a path or document address, and keeps the lists that decide it.
 * Paths the person picks come in through the grant methods, are normalised by clean_path, go to
 * the front of a capped list and are written out as JSON. A path is checked twice: is_path_allowed
 * compares the text that was asked for, and allows_resolved compares the real place once the file
 * system has resolved it. mutex_ guards lists_, and methods ending in _locked expect it held. It
 * is not recursive, so a method holding it must not call one that locks.
 */
#include "files/grants.h"

#include <algorithm>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "files/path_parts.h"
#include "files/real_path.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/strict_json.h"
#include "util/utf8.h"

namespace files {
namespace {

using nlohmann::json;

// The empty key needs its own test, as all_of is true of an empty range. Both letter cases pass,
// but the later lookup compares exactly: "1A" does not find a grant keyed "1a".
bool is_hex_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The extension of a last component: the text after its last '.', when it holds a '.' after its
// first character and is not "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  // The search starts at index 1, so ".qmsheets" has no extension. "plan.v2.qmsheets" gives
  // "qmsheets", and "plan." gives an empty extension rather than none.
  if (name == ".." || name.size() < 2 || name.find('.', 1) == std::string_view::npos)
    return std::nullopt;
  return name.substr(name.rfind('.') + 1);
}

// The '/' test keeps siblings out: "/data2/a" starts with "/data", but has '2' at index 5 where
// "/data/a" has '/'.
bool is_within(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// One entry that is not a string voids the whole list, so a damaged file never yields part of its
// grants.
std::optional<std::vector<std::string>> string_list(const json& object, const char* member) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(it->size());
  for (const json& entry : *it) {
    if (!entry.is_string()) return std::nullopt;
    list.push_back(entry.get<std::string>());
  }
  return list;
}

std::optional<DocGrant> doc_grant(const json& object) {
  if (!object.is_object()) return std::nullopt;
  DocGrant grant;
  // All three text members are required; pairing each name with its member pointer lets one loop
  // check and store them.
  for (auto [member, field] : {std::pair{"key", &DocGrant::key}, std::pair{"uri", &DocGrant::uri},
                               std::pair{"name", &DocGrant::name}}) {
    const auto it = object.find(member);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    grant.*field = it->get<std::string>();
  }
  // An absent "dir" leaves the default, false; one of another type voids the grant.
  if (const auto it = object.find("dir"); it != object.end()) {
    if (!it->is_boolean()) return std::nullopt;
    grant.dir = it->get<bool>();
  }
  return grant;
}

// With the replace handler, ill-formed UTF-8 becomes a replacement character; the default handler
// would throw.
std::string json_string(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_string_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += json_string(list[i]);
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> clean_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  // Whole components are compared, so "/a/../b" is refused while "/a/..b" passes. The `<=` lets
  // the last, possibly empty, component take its turn before start moves past the end.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  std::string text = util::utf8_lossy(path);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  // "/" and "///" trim down to nothing, so the root cannot be granted by that name.
  if (text.empty()) return std::nullopt;
  return text;
}

// "files" and "dirs" must both be present, even if empty, while "docs" may be absent. Other
// members are ignored, and are lost at the next save.
std::optional<GrantList> parse_grants_json(std::string_view text) {
  const auto document = util::parse_strict_json(text);
  if (!document || !document->is_object()) return std::nullopt;
  auto files = string_list(*document, "files");
  auto dirs = string_list(*document, "dirs");
  if (!files || !dirs) return std::nullopt;
  GrantList lists{std::move(*files), std::move(*dirs), {}};
  if (const auto docs = document->find("docs"); docs != document->end()) {
    if (!docs->is_array()) return std::nullopt;
    for (const json& entry : *docs) {
      auto grant = doc_grant(entry);
      if (!grant) return std::nullopt;
      lists.docs.push_back(std::move(*grant));
    }
  }
  return lists;
}

std::string grants_json_text(const GrantList& lists) {
  std::string out =
      "{\"files\":" + json_string_list(lists.files) + ",\"dirs\":" + json_string_list(lists.dirs);
  // An empty document list is left out, which parse_grants_json reads back as empty.
  if (!lists.docs.empty()) {
    out += ",\"docs\":[";
    for (std::size_t i = 0; i < lists.docs.size(); ++i) {
      const DocGrant& doc = lists.docs[i];
      if (i) out += ',';
      out += "{\"key\":" + json_string(doc.key) + ",\"uri\":" + json_string(doc.uri) +
             ",\"name\":" + json_string(doc.name) + ",\"dir\":" + (doc.dir ? "true" : "false") +
             "}";
    }
    out += ']';
  }
  return out + "}";
}

Grants::Grants(std::optional<std::filesystem::path> grants_path, GrantList lists)
    : grants_path_(std::move(grants_path)), lists_(std::move(lists)) {}

// `list` selects files or dirs, so both kinds share the same steps. A path that clean_path refuses
// is dropped silently.
void Grants::grant(std::vector<std::string> GrantList::*list, std::size_t limit,
                   std::string_view path) {
  auto cleaned = clean_path(path);
  if (!cleaned) return;
  const std::lock_guard lock(mutex_);
  auto& entries = lists_.*list;
  // Erasing before inserting moves a repeated grant to the front instead of storing it twice.
  std::erase(entries, *cleaned);
  entries.insert(entries.begin(), std::move(*cleaned));
  // The newest entry is first, so the cut takes the oldest: a new file on top of 1000 drops the
  // last one.
  if (entries.size() > limit) entries.resize(limit);
  save_locked();
}

void Grants::grant_file(std::string_view path) {
  grant(&GrantList::files, kMaxFileGrants, path);
}

void Grants::grant_folder(std::string_view path) {
  grant(&GrantList::dirs, kMaxFolderGrants, path);
}

// The two grants lock and save separately, so another thread may see the file granted before its
// folder. Picking "/p/a.QMSHEETS" grants that file and then "/p".
void Grants::grant_picked_path(std::string_view path) {
  grant_file(path);
  const FolderAndName last = split_last_component(path);
  const auto extension = extension_of(last.name);
  if (extension && util::equals_ignoring_ascii_case(*extension, kSheetSetExtension) &&
      !last.folder.empty())
    grant_folder(last.folder);
}

// A file grant needs an exact match; a folder grant covers the folder itself and what lies below
// it. The caller holds mutex_.
bool Grants::allows_text_locked(std::string_view cleaned) const {
  if (std::ranges::find(lists_.files, cleaned) != lists_.files.end()) return true;
  return std::ranges::any_of(lists_.dirs,
                             [&](const std::string& dir) { return is_within(cleaned, dir); });
}

// Document addresses leave before the lock is taken, because resolve_doc_uri takes it itself. One
// with ill-formed UTF-8 falls through to clean_path, which refuses it for lacking a leading '/'.
bool Grants::is_path_allowed(std::string_view path) const {
  if (path.starts_with(kDocAddressPrefix) && util::is_valid_utf8(path))
    return resolve_doc_uri(path).has_value();
  // "/data/a.dwg\" cleans to the granted "/data/a.dwg" but names the file "a.dwg\".
  for (auto it = path.rbegin(); it != path.rend() && (*it == '/' || *it == '\\'); ++it) {
    if (*it == '\\') return false;
  }
  const auto cleaned = clean_path(path);
  if (!cleaned) return false;
  const std::lock_guard lock(mutex_);
  return allows_text_locked(*cleaned);
}

// For "qm-doc:/1a2b/plans/a.dwg" the key is "1a2b" and the components are "plans" and "a.dwg".
// With a folder grant for that key, the match carries the rest {"a.dwg"}.
std::optional<DocMatch> Grants::resolve_doc_uri(std::string_view address) const {
  if (!address.starts_with(kDocAddressPrefix)) return std::nullopt;
  const std::string_view rest = address.substr(kDocAddressPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view key = rest.substr(0, slash);
  if (!is_hex_key(key)) return std::nullopt;
  std::vector<std::string> components;
  const std::string_view tail = rest.substr(slash + 1);
  for (std::size_t start = 0; start <= tail.size();) {
    const std::size_t end = std::min(tail.find('/', start), tail.size());
    const std::string_view component = tail.substr(start, end - start);
    // Empty components are refused too, so a doubled or trailing slash fails, and at least one
    // component is there to erase below. The explicit length 2 keeps the NUL in the searched set.
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos)
      return std::nullopt;
    components.emplace_back(component);
    start = end + 1;
  }

  const std::lock_guard lock(mutex_);
  const auto grant =
      std::ranges::find_if(lists_.docs, [&](const DocGrant& doc) { return doc.key == key; });
  if (grant == lists_.docs.end()) return std::nullopt;
  // A grant that is not a folder has nothing beneath it, so only the name may follow the key.
  if (!grant->dir && components.size() > 1) return std::nullopt;
  // The first component stands for the granted document and is dropped without being compared with
  // the grant's name.
  components.erase(components.begin());
  return DocMatch{*grant, std::move(components)};
}

// The cheap text match comes first; grants are resolved on disk only when it fails.
bool Grants::allows_resolved(std::string_view resolved, ResolvedPlace place) const {
  GrantList snapshot;
  {
    const std::lock_guard lock(mutex_);
    // Every leading part of a resolved path is itself resolved, so a grant that matches it as
    // text is a grant of that very place.
    if (allows_text_locked(resolved)) return true;
    snapshot.files = lists_.files;
    snapshot.dirs = lists_.dirs;
  }
  // Grants named through links (a linked home folder, a link the person picked): resolve each
  // one, outside the lock, as it is file-system work.
  for (const std::string& dir : snapshot.dirs) {
    // is_within cannot match the root: for "/" and "/a" it looks for '/' at index 1 and finds 'a'.
    // A grant can still resolve to "/", through a link for one, hence the separate test. A grant
    // that fails to resolve is passed over.
    const auto real = resolve_path(dir);
    if (real && (*real == "/" || is_within(resolved, *real))) return true;
  }
  for (const std::string& file : snapshot.files) {
    if (place == ResolvedPlace::kOpened) {
      if (resolve_path(file) == resolved) return true;
      continue;
    }
    const FolderAndName last = split_last_component(file);
    if (last.name.empty() || last.name == "." || last.name == "..") continue;
    // Only the folder is resolved and the name is kept as granted. If "/home/p" leads to "/mnt/p",
    // a grant of "/home/p/a.dwg" matches the target "/mnt/p/a.dwg", even when a.dwg is itself a
    // link.
    const auto folder = resolve_path(last.folder);
    if (folder && join_resolved(*folder, last.name) == resolved) return true;
  }
  return false;
}

// An unreadable or malformed file adds nothing and gives 0. Its document grants are not taken
// over.
std::size_t Grants::merge_grants_file(const std::filesystem::path& other) {
  const auto text = util::read_small_file(other.string());
  if (!text) return 0;
  const auto incoming = parse_grants_json(*text);
  if (!incoming) return 0;

  const std::lock_guard lock(mutex_);
  std::size_t added = 0;
  const auto append = [&](std::vector<std::string>& list, std::size_t limit,
                          const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      // Present grants are never pushed out: with 998 files and five new ones, two are added. The
      // search covers entries just appended, so a repeat in the other file counts once.
      if (list.size() >= limit || std::ranges::find(list, entry) != list.end()) continue;
      // An entry must already be in cleaned form; "/data/" is skipped, not shortened to "/data". A
      // refused path gives none, which also compares unequal.
      if (clean_path(entry) != entry) continue;
      list.push_back(entry);
      ++added;
    }
  };
  append(lists_.files, kMaxFileGrants, incoming->files);
  append(lists_.dirs, kMaxFolderGrants, incoming->dirs);
  if (added > 0) save_locked();
  return added;
}

// The copy can be read without the lock, but does not show later grants.
GrantList Grants::lists() const {
  const std::lock_guard lock(mutex_);
  return lists_;
}

// The caller holds mutex_, so the text matches the change just made.
void Grants::save_locked() const {
  if (!grants_path_) return;
  // A failed save is dropped: the grants hold in memory for this run.
  (void)util::write_state_file(*grants_path_, grants_json_text(lists_));
}

// Grants can be neither copied nor moved, so each return builds it directly in the caller's
// object. After a malformed file the lists start empty, and the next save replaces that file.
Grants load_grants(std::optional<std::filesystem::path> grants_path) {
  if (!grants_path) return Grants(std::nullopt, {});
  const auto text = util::read_small_file(grants_path->string());
  auto lists = text ? parse_grants_json(*text) : std::nullopt;
  return Grants(std::move(grants_path), lists ? std::move(*lists) : GrantList{});
}

}  // namespace files
