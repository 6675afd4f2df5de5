#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace carry {

// The carry-over of the older apps' data: which apps are due and where their copies live.
struct Carry {
  std::optional<std::filesystem::path> copy_root;
};

struct DueCarries {
  Carry carry;
  std::string first_page;
};

DueCarries find_due_carries(bool suite, const std::string& app_id,
                            const std::optional<std::filesystem::path>& data_dir,
                            const std::optional<std::filesystem::path>& local_data_dir);

}  // namespace carry
