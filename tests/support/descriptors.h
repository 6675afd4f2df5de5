#pragma once

// What this process's own descriptors look like, for tests that a descriptor would not outlive an
// exec (web processes are spawned from the shell while it works).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// This process's sockets whose peer is 127.0.0.1:`port` (the client ends of connections to a
// server of the test's).
inline std::vector<int> sockets_connected_to(std::uint16_t port) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) found.push_back(fd);
  }
  return found;
}

inline bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The inodes of this process's sockets whose local port is `port` (listening and accepted).
inline std::set<ino_t> sockets_on_port(std::uint16_t port) {
  std::set<ino_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    if (local.ss_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) == port)
      found.insert(st.st_ino);
  }
  return found;
}

// Every process below this one (web processes, and whatever the launcher puts between).
inline std::vector<int> descendants() {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      children[ppid].push_back(std::stoi(name));
  }
  std::vector<int> found;
  std::vector<int> todo{::getpid()};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    for (int child : children[pid]) {
      found.push_back(child);
      todo.push_back(child);
    }
  }
  return found;
}

// The socket inodes a process holds, none when its descriptors cannot be listed.
inline std::optional<std::set<ino_t>> sockets_of(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::set<ino_t> found;
  for (const auto& entry : it) {
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:["))
      found.insert(std::stoull(target.substr(8, target.size() - 9)));
  }
  return found;
}

// How many processes below this one could be looked at, and which of them hold any of `sockets`.
struct HeldSockets {
  int listed = 0;
  std::vector<int> holders;
};
inline HeldSockets descendants_holding(const std::set<ino_t>& sockets) {
  HeldSockets found;
  for (const int pid : descendants()) {
    const auto held = sockets_of(pid);
    if (!held) continue;
    ++found.listed;
    if (std::ranges::any_of(sockets, [&](ino_t inode) { return held->contains(inode); }))
      found.holders.push_back(pid);
  }
  return found;
}

}  // namespace testing_support
