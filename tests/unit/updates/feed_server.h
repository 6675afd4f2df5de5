#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// An HTTPS server on 127.0.0.1 for the updater's tests, with a certificate made for this run.
// Each path answers what the test put there; a reply can lie about its length or stop early.
struct ServedReply {
  int status = 200;
  std::string body;
  // The Content-Length sent: the body's own when none; no header at all when `close_delimited`.
  std::optional<std::uint64_t> content_length;
  bool close_delimited = false;
  // Sends this many bytes of the body and then drops the connection.
  std::optional<std::size_t> cut_after;
  // Sent as it stands after the status line, e.g. "Location: ...\r\n".
  std::string extra_headers;
};

class FeedServer {
 public:
  FeedServer();
  ~FeedServer();

  std::string url(const std::string& path) const;
  // The server's certificate as an authority file, for the client to trust.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  void put(const std::string& path, ServedReply reply);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::filesystem::path ca_file_;
};

// A minisign key pair made by the minisign tool for this test run, and signing with it.
class ReleaseKey {
 public:
  explicit ReleaseKey(const std::filesystem::path& folder);
  // The public key file's text (an untrusted comment line and the key line).
  const std::string& public_key() const { return public_key_; }
  // The .minisig text of `file` with the given trusted comment.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment) const;

 private:
  std::filesystem::path folder_;
  std::string public_key_;
};
