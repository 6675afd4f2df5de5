/*
 * Answers HTTP or HTTPS requests on a loopback port from one background thread, and can make a
 * throwaway certificate chain for the HTTPS case. Each accepted connection carries a single
 * exchange: the request is parsed into a Seen, stored under a mutex, passed to the test's handler,
 * and the returned Reply is written back. Connections are served one after another, so a slow
 * handler or drip delays the next client. A TestPki has to exist before the Server that uses it,
 * and its CA certificate is what a client must trust.
 */
#pragma once

// A real HTTP(S) server on loopback that plays the site in tests: each request goes to a handler,
// and the test reads what arrived.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace fake_site {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send the body a byte at a time with this pause between bytes (a slow drip).
  std::chrono::milliseconds drip{0};
};

struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Field names compare without regard to case, so "content-type" finds "Content-Type"; with
  // repeated fields the first one received wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (beast::iequals(n, name)) return v;
    return std::nullopt;
  }
};

// A certificate authority made for one test run and a server certificate for 127.0.0.1 it signed.
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  static TestPki make() {
    TestPki pki;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    // A null issuer makes the CA self-signed; the server certificate below is then issued in the
    // CA's name and signed with the CA's key.
    X509* ca = certificate(ca_key, nullptr, ca_key, "Test CA", true);
    X509* server = certificate(server_key, ca, ca_key, "127.0.0.1", false);
    pki.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca); });
    pki.server_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server); });
    pki.server_key_pem = pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, server_key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
    return pki;
  }

 private:
  static std::string pem(const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory and has no terminator, so the text is copied by
    // length before the BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }

  static void extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context supplies the keys and names that computed values need, such as the "hash" key
    // identifier; a self-signed certificate acts as its own issuer.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static X509* certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn,
                           bool is_ca) {
    // Shared by all calls in the process, so no two certificates of one issuer name repeat a
    // serial number.
    static std::atomic<long> serial{1};
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that permits extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago until a day ahead, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    if (is_ca) {
      extend(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      extend(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      extend(cert, issuer, NID_subject_key_identifier, "hash");
    } else {
      extend(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
      // Clients check an IP address against this extension, so the common name alone would not do.
      extend(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1");
      extend(cert, issuer, NID_ext_key_usage, "serverAuth");
    }
    // The signature covers everything set above, so it has to come last.
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }
};

class Server {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
  // returns, so a client may connect to base_url() at once.
  explicit Server(Handler handler, const TestPki* pki = nullptr)
      : handler_(std::move(handler)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (pki) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(pki->server_cert_pem));
      tls_->use_private_key(asio::buffer(pki->server_key_pem), asio::ssl::context::pem);
    }
    // Started last, because serve() reads tls_ without a lock.
    thread_ = std::thread([this] { serve(); });
  }

  ~Server() {
    // Set before the poke, so that serve() drops that connection instead of waiting for a request
    // or handshake from it. The join still waits for an exchange in progress.
    stopping_ = true;
    beast::error_code ignored;
    // Wake the accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string base_url() const {
    return std::string(tls_ ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      try {
        if (tls_) {
          asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
          stream.handshake(asio::ssl::stream_base::server, ec);
          if (!ec) exchange(stream);
        } else {
          exchange(socket);
        }
      } catch (...) {
        // The client went away mid-answer (a limit hit): that is what some tests want.
      }
    }
  }

  template <typename Stream>
  void exchange(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 64 MiB, or 67,108,864 bytes; a larger body makes the read throw, and the request is then
    // neither recorded nor answered.
    parser.body_limit(64u << 20);
    http::read(stream, buffer, parser);
    const auto& request = parser.get();
    Seen seen{
        std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request)
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    {
      // Recorded before the handler runs, so a request counts even if its answer fails. The lock
      // ends with this block, which lets a handler call seen() without deadlock.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    const Reply reply = handler_(seen);
    http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
    // set() replaces an earlier field of the same name, so a name listed twice in the reply keeps
    // its last value.
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.set(http::field::connection, "close");
    if (reply.drip.count() == 0) {
      response.body() = reply.body;
      response.prepare_payload();
      http::write(stream, response);
      return;
    }
    // The full length is announced while the response's body stays empty, since the bytes follow
    // by hand: 5 bytes with a 100 ms drip take about half a second.
    response.content_length(reply.body.size());
    http::response_serializer<http::string_body> head(response);
    http::write_header(stream, head);
    for (char c : reply.body) {
      asio::write(stream, asio::buffer(&c, 1));
      std::this_thread::sleep_for(reply.drip);
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace fake_site
