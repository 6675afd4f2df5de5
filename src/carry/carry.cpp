/*
 * Works out at start-up which older apps still have data to carry over, and keeps the progress
 * record that this rests on. The scan reads carried.json into a map, skips apps that are finished
 * or out of tries, and picks the first page by whether jobs are left. Later changes are made in
 * the map through record_of and written back whole as text. The scan takes no locks because
 * nothing else can hold the new Carry yet.
 */
#include "carry/carry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "links/command_line.h"
#include "util/atomic_file.h"
#include "util/strict_json.h"
#include "util/unique_fd.h"

namespace carry {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<Record> record_from(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto done = value.find("done");
  auto tries = value.find("tries");
  if (done == value.end() || !done->is_boolean()) return std::nullopt;
  if (tries == value.end() || !tries->is_number_integer()) return std::nullopt;
  if (tries->is_number_unsigned()) {
    // A count of 4294967296 is refused here because the cast below would turn it into 0.
    if (tries->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  } else if (tries->get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  Record record{done->get<bool>(), static_cast<std::uint32_t>(tries->get<std::uint64_t>())};
  // A missing result is allowed and stays null, while done and tries are required.
  if (auto result = value.find("result"); result != value.end()) record.result = *result;
  return record;
}

// The same value with object members in the order that `ordered_json` keeps: `json` objects
// already iterate in byte order of their names.
nlohmann::ordered_json ordered(const json& value) {
  if (value.is_object()) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [name, member] : value.items()) out[name] = ordered(member);
    return out;
  }
  if (value.is_array()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(ordered(element));
    return out;
  }
  return nlohmann::ordered_json(value);
}

// carried.json is small; anything large or other than a regular file counts as unreadable (and
// a pipe there cannot hold up the start).
constexpr off_t kMaxProgressBytes = 1 << 20;

std::optional<std::string> read_progress_file(const fs::path& path) {
  // Opening a pipe without O_NONBLOCK would wait for a writer; the check on the open descriptor
  // then turns it away.
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxProgressBytes)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t got = ::read(file.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // The file shrank after fstat; the resize below cuts off the zero bytes that were never
    // filled.
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  return text;
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

Progress parse_progress(std::string_view text) {
  auto value = util::parse_strict_json(text);
  if (!value || !value->is_object()) return {};
  Progress progress;
  for (const auto& [slug, member] : value->items()) {
    auto record = record_from(member);
    // One bad record empties the whole result: with a good "a" and a "b" that lacks tries, "a" is
    // lost too and its tries start again at 0.
    if (!record) return {};
    progress.emplace(slug, std::move(*record));
  }
  return progress;
}

std::string progress_text(const Progress& progress) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [slug, record] : progress) {
    nlohmann::ordered_json member;
    member["done"] = record.done;
    member["tries"] = record.tries;
    member["result"] = ordered(record.result);
    out[slug] = std::move(member);
  }
  // Without the replace handler, dump would throw on text that is not valid UTF-8.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_carry_progress(const Carry& carry) {
  if (!carry.progress_path) return;
  (void)util::write_state_file(*carry.progress_path, progress_text(carry.progress));
}

Record& record_of(Progress& progress, const std::string& slug) {
  // An existing record is left as it is, and the reference survives later insertions because a
  // std::map does not move its entries.
  return progress.try_emplace(slug).first->second;
}

DueCarries find_due_carries(bool suite, std::string_view app_id,
                            const std::optional<fs::path>& data_dir,
                            const std::optional<fs::path>& local_data_dir,
                            std::string_view older_prefix) {
  auto carry = std::make_unique<Carry>();
  if (data_dir) {
    carry->progress_path = *data_dir / kProgressFileName;
    if (auto text = read_progress_file(*carry->progress_path))
      carry->progress = parse_progress(*text);
  }
  if (local_data_dir) carry->copy_root = *local_data_dir / kCopyFolderName;

  if (suite && data_dir && local_data_dir && data_dir->has_parent_path() &&
      local_data_dir->has_parent_path()) {
    for (std::string_view slug : links::kAppSlugs) {
      std::string older_id = std::string(older_prefix) + "." + std::string(slug);
      // An app that runs under an older identifier must not take its own live profile as a source.
      if (older_id == app_id) continue;
      // With kMaxTries at 3, an app with 2 tries is still due; prepare_copy raises it to 3, and
      // without success the next start skips it.
      auto found = carry->progress.find(std::string(slug));
      if (found != carry->progress.end() &&
          (found->second.done || found->second.tries >= kMaxTries))
        continue;
      // The apps' folders are siblings: with local data in /d/new, the older app "old.x" is looked
      // for in /d/old.x.
      fs::path profile_dir = local_data_dir->parent_path() / older_id;
      if (!is_folder(profile_dir)) continue;
      carry->jobs.push_back(
          {std::string(slug), profile_dir, data_dir->parent_path() / older_id / "grants.json"});
    }
  }
  std::string first_page(carry->jobs.empty() ? kHubPage : kCarryPage);
  return {std::move(carry), std::move(first_page)};
}

}  // namespace carry
