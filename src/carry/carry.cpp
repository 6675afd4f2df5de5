#include "carry/carry.h"

namespace carry {

DueCarries find_due_carries(bool suite, const std::string&,
                            const std::optional<std::filesystem::path>& data_dir,
                            const std::optional<std::filesystem::path>& local_data_dir) {
  DueCarries due{Carry{}, "index.html"};
  if (!suite || !data_dir || !local_data_dir) return due;
  due.carry.copy_root = *local_data_dir / "carry";
  return due;
}

}  // namespace carry
