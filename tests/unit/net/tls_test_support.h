// Certificates made at test time (OpenSSL API) and an `openssl s_server` on loopback that echoes lines
// reversed (-rev), for TLS tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net_test_support.h"

namespace net_test {

struct pkey_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct x509_free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using cert_ptr = std::unique_ptr<X509, x509_free>;

// Generates a fresh P-256 EC key on every call. The returned key_ptr owns it and frees it with
// EVP_PKEY_free.
inline key_ptr make_key() { return key_ptr(EVP_EC_gen("P-256")); }

// The context names both issuer and subject, so extensions that refer to either certificate can be
// resolved. X509_add_ext stores its own copy, so the built extension is freed right after being
// appended at the end (-1).
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer (self-signed when issuer is null), valid from
// now+from_seconds to now+to_seconds. sans: "IP:127.0.0.1,DNS:localhost" or empty.
inline cert_ptr make_cert(EVP_PKEY* key, const char* common_name, const std::string& sans, X509* issuer,
                          EVP_PKEY* issuer_key, long from_seconds, long to_seconds, bool is_ca,
                          long serial) {
  cert_ptr cert(X509_new());
  // X.509 version numbers are zero-based, so 2 makes a v3 certificate, which the extensions below
  // need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both times are offsets from now. For example, -86400 sets the start one day back, so the
  // certificate is already valid when a test begins.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_seconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_seconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // A self-signed certificate names itself as its issuer, so it reuses its own subject name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // Only a CA's basic constraints are marked critical. Only a CA gets the key usage for signing
  // certificates and CRLs.
  add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (is_ca) add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!sans.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, sans.c_str());
  // Signs with issuer_key when it is given, otherwise with the certificate's own key. This is the
  // self-signed case when issuer is null.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

inline void write_pem(const std::string& path, X509* cert) {
  FILE* f = fopen(path.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
}
inline void write_pem(const std::string& path, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  // Passing no cipher writes the private key unencrypted, so s_server can load it without a
  // passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

// Returns the SHA-256 digest of the certificate as lowercase hex. That is 32 bytes, giving 64
// characters.
inline std::string fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  std::string hex;
  // Holds two hex digits and the terminating NUL.
  char byte[3];
  for (unsigned i = 0; i < length; i++) {
    snprintf(byte, sizeof(byte), "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// The certificate set of one test run, written as PEM files in a private folder.
struct test_pki {
  // Declared before the keys and certificates, so the folder exists before the constructor body
  // writes into it through path().
  vek_test::temp_dir dir;
  key_ptr ca_key = make_key(), server_key = make_key();
  cert_ptr ca, good, expired, self_signed, wrong_name, named;
  test_pki() {
    const long day = 86400;
    // The CA is valid from one day ago for 30 days and carries serial 1. Every certificate gets
    // its own serial, from 1 to 6.
    ca = make_cert(ca_key.get(), "Test CA", "", nullptr, nullptr, -day, 30 * day, true, 1);
    good = make_cert(server_key.get(), "127.0.0.1", "IP:127.0.0.1", ca.get(), ca_key.get(), -day, 30 * day,
                     false, 2);
    // Signed by the CA, but its validity ended one day ago.
    expired = make_cert(server_key.get(), "127.0.0.1", "IP:127.0.0.1", ca.get(), ca_key.get(), -30 * day,
                        -day, false, 3);
    // Uses the same server key but chains to no CA, so only a client that pins it would accept it.
    self_signed = make_cert(server_key.get(), "127.0.0.1", "IP:127.0.0.1", nullptr, nullptr, -day, 30 * day,
                            false, 4);
    // Properly signed, but its name and SAN cover only other.example, which does not match
    // 127.0.0.1.
    wrong_name = make_cert(server_key.get(), "other.example", "DNS:other.example", ca.get(), ca_key.get(),
                           -day, 30 * day, false, 5);
    // Covers only DNS:localhost, so a client must connect by that name to match it.
    named = make_cert(server_key.get(), "localhost", "DNS:localhost", ca.get(), ca_key.get(), -day,
                      30 * day, false, 6);
    write_pem(path("ca.pem"), ca.get());
    // All server certificates share server_key, so this one key.pem pairs with each of the five
    // certificate files.
    write_pem(path("key.pem"), server_key.get());
    for (auto& [file, cert] : std::vector<std::pair<std::string, X509*>>{{"good.pem", good.get()},
                                                                        {"expired.pem", expired.get()},
                                                                        {"self.pem", self_signed.get()},
                                                                        {"wrong.pem", wrong_name.get()},
                                                                        {"named.pem", named.get()}})
      write_pem(path(file), cert);
  }
  std::string path(const std::string& file) const { return dir.file(file); }
};

// `openssl s_server -rev` serving one certificate on 127.0.0.1 at a port it picks itself.
class tls_echo_server {
 public:
  tls_echo_server(const std::string& cert, const std::string& key, int connections = 1) {
    // If the process cannot start, port_ stays 0.
    if (!process_.start("/usr/bin/openssl",
                        {"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-rev",
                         "-naccept", std::to_string(connections)}))
      return;
    // Port 0 in -accept lets the system pick a free port. s_server prints it in its ACCEPT line,
    // and the test waits up to five seconds for that line.
    auto line = process_.wait_for_line("ACCEPT 127\\.0\\.0\\.1:[0-9]+", std::chrono::seconds(5));
    // Takes the digits after the last colon. If no line arrived, port_ stays 0.
    if (line) port_ = atoi(line->substr(line->rfind(':') + 1).c_str());
  }
  int port() const { return port_; }
  // The host can be changed, for example to "localhost", so a client can check a certificate
  // issued for that name.
  std::string url(const std::string& host = "127.0.0.1") const {
    return "stratum+tcps://" + host + ":" + std::to_string(port_);
  }

 private:
  vek_test::child_process process_;
  int port_ = 0;
};

}  // namespace net_test
