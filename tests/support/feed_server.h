#pragma once

// Test support (header only, shared by the unit and UI tests of the updater).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_tls.h"
#include "text_files.h"

extern char** environ;

namespace testing_support {

// An HTTPS server on 127.0.0.1 for the updater's tests, with an authority made for this run.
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
  // How long the answer waits once the request has been read.
  std::chrono::milliseconds delay{0};
};

class FeedServer {
 public:
  FeedServer();
  ~FeedServer();

  std::string url(const std::string& path) const;
  // The authority of the server's certificate, for the client to trust.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  void put(const std::string& path, ServedReply reply);
  // How many requests for `path` have been read so far.
  std::size_t requests(const std::string& path);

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

namespace feed_server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

inline void run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

}  // namespace feed_server_detail

struct FeedServer::Impl {
  boost::asio::io_context io;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex mutex;
  std::map<std::string, ServedReply> replies;
  std::map<std::string, std::size_t> requests;
  std::thread thread;

  ServedReply reply_for(const std::string& path) {
    std::lock_guard lock(mutex);
    ++requests[path];
    auto it = replies.find(path);
    if (it == replies.end()) return {404, "not here"};
    return it->second;
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    try {
      boost::beast::ssl_stream<boost::beast::tcp_stream> stream(std::move(socket), tls);
      co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                      boost::asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      boost::beast::http::request<boost::beast::http::empty_body> request;
      co_await boost::beast::http::async_read(stream, buffer, request, boost::asio::use_awaitable);
      ServedReply reply = reply_for(std::string(request.target()));
      if (reply.delay.count() > 0) {
        boost::asio::steady_timer wait(io, reply.delay);
        co_await wait.async_wait(boost::asio::use_awaitable);
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                         " X\r\nConnection: close\r\n" + reply.extra_headers;
      if (!reply.close_delimited)
        head +=
            "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) +
            "\r\n";
      head += "\r\n";
      std::string body = reply.body.substr(0, reply.cut_after.value_or(reply.body.size()));
      co_await boost::asio::async_write(stream, boost::asio::buffer(head + body),
                                        boost::asio::use_awaitable);
      if (reply.cut_after) {
        boost::beast::get_lowest_layer(stream).socket().close();
        co_return;
      }
      co_await stream.async_shutdown(boost::asio::use_awaitable);
    } catch (...) {
      // A client that gives up (as the updater does on an oversized body) ends its connection.
    }
  }

  boost::asio::awaitable<void> accept_all() {
    while (true) {
      auto [ec, socket] =
          co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io, serve(std::move(socket)), boost::asio::detached);
    }
  }
};

inline FeedServer::FeedServer() : impl_(std::make_unique<Impl>()) {
  const net_test::TestCa pki = net_test::make_test_ca("127.0.0.1");
  impl_->tls.use_certificate_chain(boost::asio::buffer(pki.server.cert));
  impl_->tls.use_private_key(boost::asio::buffer(pki.server.key), boost::asio::ssl::context::pem);
  ca_file_ = std::filesystem::temp_directory_path() /
             ("qm-feed-ca-" + std::to_string(::getpid()) + "-" +
              std::to_string(impl_->acceptor.local_endpoint().port()) + ".pem");
  write_text(ca_file_, pki.ca.cert);
  boost::asio::co_spawn(impl_->io, impl_->accept_all(), boost::asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

inline FeedServer::~FeedServer() {
  impl_->io.stop();
  impl_->thread.join();
  std::filesystem::remove(ca_file_);
}

inline std::string FeedServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + path;
}

inline void FeedServer::put(const std::string& path, ServedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = std::move(reply);
}

inline std::size_t FeedServer::requests(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->requests.find(path);
  return it == impl_->requests.end() ? 0 : it->second;
}

inline ReleaseKey::ReleaseKey(const std::filesystem::path& folder) : folder_(folder) {
  std::filesystem::create_directories(folder_);
  // -W: a key without a password, so nothing is asked on a terminal.
  feed_server_detail::run_tool({"minisign", "-G", "-W", "-f", "-p",
                                (folder_ / "release.pub").string(), "-s",
                                (folder_ / "release.key").string()});
  public_key_ = read_text(folder_ / "release.pub");
}

inline std::string ReleaseKey::sign(const std::filesystem::path& file,
                                    const std::string& trusted_comment) const {
  auto sig = folder_ / "package.minisig";
  feed_server_detail::run_tool({"minisign", "-S", "-s", (folder_ / "release.key").string(), "-m",
                                file.string(), "-x", sig.string(), "-t", trusted_comment});
  return read_text(sig);
}

// A package's SHA-256 as the feed writes it, in lower-case hexadecimal.
inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A feed that offers one package for one target.
inline std::string feed_json(const std::string& version, const std::string& target,
                             const std::string& url, std::uint64_t size, const std::string& sha256,
                             const std::string& sig) {
  nlohmann::ordered_json package = {{"url", url}, {"size", size}, {"sha256", sha256}, {"sig", sig}};
  nlohmann::ordered_json feed = {
      {"version", version}, {"notes", "n"}, {"packages", {{target, package}}}};
  return feed.dump();
}

}  // namespace testing_support
