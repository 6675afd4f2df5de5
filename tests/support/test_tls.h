/*
 * Builds a throwaway P-256 authority and a server certificate in memory and returns both, with
 * their private keys, as PEM text. make_test_ca drives the helpers in a fixed order: keys first,
 * then for each certificate the basic fields, the extensions and last the signature, which covers
 * all that was set before it. A failed check throws std::runtime_error.
 */
#pragma once

// A certificate authority made afresh for each test run, and a server certificate it signs.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace net_test {

struct PemPair {
  std::string cert;
  std::string key;
};

struct TestCa {
  PemPair ca;
  PemPair server;
};

namespace detail {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

inline void check(bool ok) {
  if (!ok) throw std::runtime_error("test certificate");
}

inline Key new_key() {
  return Key(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// The issuer and subject go into the context because some values are worked out from them: "hash"
// is computed from the subject's public key, so that key must already be set.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr);
  check(X509_add_ext(cert, ext, -1) == 1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate names itself as issuer, as a root does. The result is still
// unsigned.
inline Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr);
  // The version field counts from zero, so 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back keeps a slightly slow clock from finding the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns, so the text is copied out before the BIO is
  // freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted, so loading it needs no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace detail

// A CA and a server certificate for `server_name` (a DNS name or an IP address).
inline TestCa make_test_ca(const std::string& server_name) {
  using namespace detail;
  Key ca_key = new_key();
  Key server_key = new_key();
  check(ca_key && server_key);
  Cert ca = make_cert(ca_key.get(), "live test CA", nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0);

  Cert server = make_cert(server_key.get(), server_name.c_str(), ca.get(), 2);
  const bool is_ip = server_name.find_first_not_of("0123456789.") == std::string::npos;
  const std::string san = (is_ip ? "IP:" : "DNS:") + server_name;
  add_ext(server.get(), ca.get(), NID_subject_alt_name, san.c_str());
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // The authority's key signs here, not the server's own; that makes the chain verify.
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0);

  return {{pem_of(ca.get()), pem_of(ca_key.get())},
          {pem_of(server.get()), pem_of(server_key.get())}};
}

}  // namespace net_test
