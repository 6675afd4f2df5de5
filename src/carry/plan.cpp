/*
 * Prepares the private copy of an older profile that a reader page opens. take_jobs hands out the
 * jobs found at start-up; prepare_copy then counts the try, clears leftovers, copies the tree and
 * notes the grants path for take_grants_path. remove_copy also serves once the hub has reported
 * its outcome.
 */
#include "carry/plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "util/io_error.h"
#include "util/utf8.h"

namespace carry {

namespace fs = std::filesystem;

std::vector<CarryJob> take_jobs(Carry& carry) {
  std::lock_guard lock(carry.jobs_mutex);
  // The list is left empty, so a second call gets no jobs.
  return std::exchange(carry.jobs, {});
}

std::optional<fs::path> copy_folder(const Carry& carry, const std::string& slug) {
  if (!carry.copy_root) return std::nullopt;
  return *carry.copy_root / slug;
}

void remove_copy(const Carry& carry, const std::string& slug) {
  auto folder = copy_folder(carry, slug);
  if (!folder) return;
  // A failed removal is dropped; prepare_copy tries again before its next copy.
  std::error_code ignored;
  fs::remove_all(*folder, ignored);
}

namespace {

// The copy root holds other apps' web storage: only the owner may enter it.
std::expected<void, std::string> make_private_root(const fs::path& root) {
  std::error_code error;
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), error);
  if (error)
    return std::unexpected(util::io_error_description(util::IoError::from_errno(error.value())));
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(util::io_error_description(util::IoError::from_errno(errno)));
  struct stat info {};
  // lstat does not follow links, so a link in the root's place is refused rather than used.
  if (::lstat(root.c_str(), &info) != 0)
    return std::unexpected(util::io_error_description(util::IoError::from_errno(errno)));
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(util::io_error_description(util::IoError::from_errno(ENOTDIR)));
  // The mask covers the set-id and sticky bits too: 02700 is brought back to 0700 just like 0755.
  if ((info.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0)
    return std::unexpected(util::io_error_description(util::IoError::from_errno(errno)));
  return {};
}

}  // namespace

bool prepare_copy(Carry& carry, const CarryJob& job, std::uint64_t cap) {
  {
    std::lock_guard lock(carry.progress_mutex);
    // The try is written before the copy starts, so a process that dies midway still uses one up.
    ++record_of(carry.progress, job.slug).tries;
    write_carry_progress(carry);
  }
  auto folder = copy_folder(carry, job.slug);
  if (!folder) return false;
  remove_copy(carry, job.slug);

  std::uint64_t total = 0;
  auto copied = make_private_root(*carry.copy_root);
  if (copied) copied = copy_profile_tree(job.profile_dir, *folder, total, cap);
  if (!copied) {
    std::lock_guard lock(carry.progress_mutex);
    record_of(carry.progress, job.slug).result = {{"error", copied.error()}};
    write_carry_progress(carry);
    remove_copy(carry, job.slug);
    return false;
  }
  // Reached only after a full copy, so a failed one leaves no new grants entry.
  std::lock_guard lock(carry.carried_mutex);
  carry.carried[std::string(kGrantsKeyPrefix) + job.slug] =
      util::utf8_lossy(job.grants_path.native());
  return true;
}

}  // namespace carry
