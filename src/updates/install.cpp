/*
 * Replaces the program's file with a downloaded one, so that the target's name leads to either the
 * old file or the complete new one. install_target decides whether the file can be replaced at
 * all. download_and_install then streams the package into a PartFile beside it, hashing as it
 * goes, and place_over runs only after the size, the SHA-256 and the signature have passed. Any
 * earlier return destroys the PartFile, which deletes the partial download.
 */
#include "updates/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/unique_fd.h"

namespace updates {
namespace {

std::unexpected<std::string> bad(std::string text) {
  return std::unexpected(std::move(text));
}

// Call this straight after the failed call, before anything else can change errno.
std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A new file beside the target that is removed again unless it was moved into place.
class PartFile {
 public:
  // The file is made in the target's own folder because rename cannot move a file from one file
  // system to another.
  static std::expected<PartFile, std::string> create(const std::filesystem::path& target) {
    static std::atomic<unsigned> sequence{0};
    // The process id separates running programs and the counter separates calls within one: for a
    // target named App, process 41 makes ".App.update-41-0" and then ".App.update-41-1".
    auto name = "." + target.filename().string() + ".update-" + std::to_string(::getpid()) + "-" +
                std::to_string(sequence.fetch_add(1));
    auto path = target.parent_path() / name;
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so no existing file
    // is written to. Mode 0600 keeps the file from being run before it is complete.
    util::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return bad(errno_text("the download file could not be created"));
    return PartFile(std::move(path), std::move(fd));
  }

  // The source is marked as placed so that its destructor does not unlink the file the new object
  // now owns.
  PartFile(PartFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), placed_(other.placed_) {
    other.placed_ = true;
  }
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (!placed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }

  // write may take less than it was given: if it takes 600 of 1000 bytes, the loop goes on with
  // the remaining 400. A call interrupted by a signal is repeated.
  bool write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Executable for everyone, on disk, then renamed over the target and the rename made durable.
  std::expected<void, std::string> place_over(const std::filesystem::path& target) {
    if (::fchmod(fd_.get(), 0755) != 0) return bad(errno_text("the new file's mode"));
    // Flushed before the rename, since otherwise a crash could leave the target's name on a file
    // whose contents never reached the disk.
    if (::fsync(fd_.get()) != 0) return bad(errno_text("the new file could not be flushed"));
    // release gives up ownership first, so the descriptor is not closed a second time by fd_, even
    // when close fails.
    if (::close(fd_.release()) != 0) return bad(errno_text("the new file could not be closed"));
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return bad(errno_text("the new file could not replace the old"));
    placed_ = true;
    // The new file is already in place here, so failing to open or flush the folder is not
    // reported as a failed install.
    util::UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return {};
  }

 private:
  PartFile(std::filesystem::path path, util::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  util::UniqueFd fd_;
  bool placed_ = false;
};

}  // namespace

std::expected<std::filesystem::path, std::string> install_target(const char* appimage) {
  auto cannot = [] { return bad(std::string(kCannotUpdateItself)); };
  if (!appimage || !*appimage) return cannot();
  std::filesystem::path path(appimage);
  // A path must already be in normal form: "/opt/x/../App" is refused because it normalizes to
  // "/opt/App". The prefix test below relies on this, as "/opt/../usr/bin/App" would not start
  // with "/usr/".
  if (!path.is_absolute() || path.lexically_normal() != path) return cannot();
  if (path.string().starts_with("/usr/")) return cannot();
  // lstat does not follow a symbolic link, so a link is refused; the later rename would replace
  // the link and not the file it points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return cannot();
  // Write access is needed on the folder, not on the old file, because the update creates a file
  // there and renames it.
  if (::access(path.parent_path().c_str(), W_OK) != 0) return cannot();
  return path;
}

std::expected<void, std::string> download_and_install(const FetchPolicy& policy,
                                                      const PackageCheck& check,
                                                      const std::filesystem::path& target) {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return bad("the crypto library could not start");
  // The signature is read and its trusted comment matched before any byte is fetched, so a
  // release signed for another version or platform costs no download.
  auto sig = parse_minisign_signature(check.package.sig);
  if (!sig) return std::unexpected(std::move(sig.error()));
  if (auto bound = check_trusted_comment(sig->trusted_comment, check.version, check.target,
                                         check.package.sha256);
      !bound)
    return bound;

  auto part = PartFile::create(target);
  if (!part) return std::unexpected(std::move(part.error()));
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  Blake2bStream blake;
  int write_error = 0;
  std::uint64_t received = 0;
  auto fetched =
      fetch(policy, check.package.url, check.package.size, [&](std::span<const std::uint8_t> b) {
        // Written first and hashed after, so the digests and the count cover only bytes that were
        // stored. errno is saved at once because later calls may change it.
        if (!part->write_all(b)) {
          write_error = errno;
          return false;
        }
        crypto_hash_sha256_update(&sha, b.data(), b.size());
        blake.update(b);
        received += b.size();
        return true;
      });
  // A failed write also makes fetch fail, with only a general text, so this is tested first to
  // give the system's reason.
  if (write_error != 0)
    return bad(std::string("the download could not be written: ") + std::strerror(write_error));
  if (!fetched) return bad("download failed: " + fetched.error());
  // The limit given to fetch stops a body that is too long; this catches one that is too short,
  // such as 900 bytes of an announced 1000.
  if (received != check.package.size) return bad("the package's size does not match the feed");

  Sha256 digest;
  crypto_hash_sha256_final(&sha, digest.data());
  if (sodium_memcmp(digest.data(), check.package.sha256.data(), digest.size()) != 0)
    return bad("the package's SHA-256 does not match the feed");
  // The signature is checked against a digest of the bytes as they arrived, so the file need not
  // be read back.
  if (auto ok = verify_minisign(check.key, *sig, blake.finish()); !ok) return ok;
  return part->place_over(target);
}

}  // namespace updates
