#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

// File permissions bind nobody but the superuser, and tests often run as the superuser (CI does).
// A test of what a permission refuses runs its body here: in a forked child that, when this
// process is the superuser, first hands `tree` to an unprivileged user and becomes that user.
// Without the superuser the child runs the body as it is. The body's answer comes back as text.
namespace testing_support {

namespace unprivileged_detail {

inline bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands the tree to the user and becomes that user for good; answers what went wrong, if anything.
inline std::string drop_to(const std::filesystem::path& tree, uid_t uid, gid_t gid) {
  std::error_code error;
  if (::lchown(tree.c_str(), uid, gid) != 0) return "chown " + tree.string();
  for (auto it = std::filesystem::recursive_directory_iterator(tree, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    if (::lchown(it->path().c_str(), uid, gid) != 0) return "chown " + it->path().string();
  if (error) return "walk " + tree.string() + ": " + error.message();
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
    return "could not become an unprivileged user";
  // Gone for good: a way back would mean the permissions still need not bind.
  if (::setuid(0) == 0 || ::geteuid() == 0) return "the superuser could be taken back";
  return {};
}

}  // namespace unprivileged_detail

// The largest answer a body may give.
inline constexpr std::size_t kUnprivilegedAnswerLimit = 1 << 20;

inline std::expected<std::string, std::string> run_unprivileged(
    const std::filesystem::path& tree, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe");
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected("fork");
  }
  if (child == 0) {
    ::close(fds[0]);
    int code = 0;
    std::string answer;
    try {
      if (::geteuid() == 0) {
        const passwd* user = ::getpwnam("nobody");
        const uid_t uid = user ? user->pw_uid : 65534;
        const gid_t gid = user ? user->pw_gid : 65534;
        answer = unprivileged_detail::drop_to(tree, uid, gid);
        if (!answer.empty()) code = 2;
      }
      if (code == 0) answer = body();
    } catch (const std::exception& e) {
      answer = std::string("the body threw: ") + e.what();
      code = 3;
    } catch (...) {
      answer = "the body threw";
      code = 3;
    }
    const bool sent = unprivileged_detail::write_all(fds[1], answer);
    ::_exit(sent ? code : 4);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (answer.size() + static_cast<std::size_t>(n) > kUnprivilegedAnswerLimit) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return std::unexpected("the child died: " + answer);
  if (WEXITSTATUS(status) != 0)
    return std::unexpected("the child failed (" + std::to_string(WEXITSTATUS(status)) +
                           "): " + answer);
  return answer;
}

}  // namespace testing_support
