#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace carry {

// The identifier prefix of the older separate apps; an older app is "<prefix>.<slug>".
inline constexpr std::string_view kOlderAppPrefix = QM_OLDER_APP_PREFIX;
inline constexpr std::string_view kProgressFileName = "carried.json";
inline constexpr std::string_view kCopyFolderName = "carry";
inline constexpr std::string_view kCarryPage = ".shell/carry.html";
inline constexpr std::string_view kHubPage = "index.html";
// A carry-over started this often without success is given up.
inline constexpr std::uint32_t kMaxTries = 3;

// One app's progress as carried.json keeps it.
struct Record {
  bool done = false;
  std::uint32_t tries = 0;
  nlohmann::json result = nullptr;

  bool operator==(const Record&) const = default;
};

using Progress = std::map<std::string, Record>;

// One older app whose data is still to be carried over.
struct CarryJob {
  std::string slug;
  std::filesystem::path profile_dir;
  std::filesystem::path grants_path;

  bool operator==(const CarryJob&) const = default;
};

// The carry-over of this process: the due apps, the progress record and the data handed over by
// the reader pages (and each planned app's older grants file, under "grants:<slug>").
struct Carry {
  std::optional<std::filesystem::path> progress_path;
  std::optional<std::filesystem::path> copy_root;

  std::mutex jobs_mutex;
  std::vector<CarryJob> jobs;
  std::mutex progress_mutex;
  Progress progress;
  std::mutex carried_mutex;
  std::map<std::string, std::string> carried;
};

struct DueCarries {
  std::unique_ptr<Carry> carry;
  std::string first_page;
};

// Reads carried.json; anything but an object of well-formed records counts as empty.
Progress parse_progress(std::string_view text);

// The text of carried.json: two-space indentation, records as "done", "tries", "result".
std::string progress_text(const Progress& progress);

// Writes carried.json from `carry.progress`; the caller holds `progress_mutex`. A failure is
// dropped: the progress then holds in memory for this run.
void write_carry_progress(const Carry& carry);

// The record of `slug`, created empty when there is none.
Record& record_of(Progress& progress, const std::string& slug);

// The scan at start-up: the progress read back, and in a suite build the older apps whose
// profiles lie beside this app's folders and are neither done nor given up.
DueCarries find_due_carries(bool suite, std::string_view app_id,
                            const std::optional<std::filesystem::path>& data_dir,
                            const std::optional<std::filesystem::path>& local_data_dir,
                            std::string_view older_prefix = kOlderAppPrefix);

}  // namespace carry
