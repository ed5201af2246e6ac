// A TLS server side for tests: certificate authorities and server certificates made at run time
// (P-256 keys that live only in memory and in the test's own folder), and a TLS session over a
// LoopbackConnection driven through memory buffers.
#pragma once
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "tests/loopback.h"

// A key and its certificate; an authority signs the others.
class TestCertificate {
 public:
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  ~TestCertificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  // A self-signed authority.
  static TestCertificate* Authority(const std::string& name) {
    auto* made = new TestCertificate();
    made->Build(name, nullptr, "critical,CA:TRUE", nullptr, -3600, 86400);
    return made;
  }
  // A server certificate for the subject alternative names ("IP:127.0.0.1,DNS:localhost"),
  // valid from `fromSeconds` to `toSeconds` around now.
  static TestCertificate* Server(const TestCertificate& issuer, const std::string& names, long fromSeconds = -3600,
                                 long toSeconds = 86400) {
    auto* made = new TestCertificate();
    made->Build("server", &issuer, "CA:FALSE", names.c_str(), fromSeconds, toSeconds);
    return made;
  }

  std::string Pem() const {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert_);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    std::string text(data, size_t(length));
    BIO_free(out);
    return text;
  }

  // A server context presenting this certificate.
  SSL_CTX* ServerContext() const {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, cert_);
    SSL_CTX_use_PrivateKey(context, key_);
    return context;
  }

 private:
  TestCertificate() = default;

  void Build(const std::string& name, const TestCertificate* issuer, const char* constraints, const char* names,
             long fromSeconds, long toSeconds) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert_), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert_), toSeconds);
    X509_NAME* subject = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509* signer = issuer ? issuer->cert_ : cert_;
    X509_set_issuer_name(cert_, X509_get_subject_name(signer));
    X509_set_pubkey(cert_, key_);
    X509V3_CTX context;
    X509V3_set_ctx(&context, signer, cert_, nullptr, nullptr, 0);
    AddExtension(&context, NID_basic_constraints, constraints);
    AddExtension(&context, NID_subject_key_identifier, "hash");
    if (issuer) AddExtension(&context, NID_authority_key_identifier, "keyid");
    if (!issuer) AddExtension(&context, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (names) AddExtension(&context, NID_subject_alt_name, names);
    X509_sign(cert_, issuer ? issuer->key_ : key_, EVP_sha256());
  }

  void AddExtension(X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    X509_add_ext(cert_, extension, -1);
    X509_EXTENSION_free(extension);
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// The server's end of one TLS session on an accepted loopback connection.
class TlsServerSession {
 public:
  TlsServerSession(LoopbackConnection& connection, SSL_CTX* context) : c_(connection) {
    ssl_ = SSL_new(context);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~TlsServerSession() { SSL_free(ssl_); }

  bool Handshake() {
    return Drive([this] { return SSL_do_handshake(ssl_); }) > 0;
  }
  // The name the client sent as SNI; empty when none.
  std::string ServerName() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }

  // One request (header and a Content-Length body); empty when the client closed.
  std::string ReadRequest() {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!ReadMore()) return "";
    size_t length = 0;
    size_t at = pending_.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(pending_.substr(at + 16));
    while (pending_.size() < end + 4 + length)
      if (!ReadMore()) return "";
    std::string request = pending_.substr(0, end + 4 + length);
    pending_.erase(0, request.size());
    return request;
  }

  // Sends bytes in TLS records of at most `record` bytes each.
  bool Send(const std::string& bytes, size_t record = 16384) {
    for (size_t at = 0; at < bytes.size(); at += record) {
      size_t size = std::min(record, bytes.size() - at);
      if (Drive([&] { return SSL_write(ssl_, bytes.data() + at, int(size)); }) <= 0) return false;
    }
    return true;
  }

  void CloseNotify() {
    SSL_shutdown(ssl_);
    Flush();
  }

 private:
  bool Flush() {
    char* data = nullptr;
    long length = BIO_get_mem_data(out_, &data);
    if (length <= 0) return true;
    bool sent = c_.Send(std::string(data, size_t(length)));
    (void)BIO_reset(out_);
    return sent;
  }

  template <typename Operation>
  int Drive(Operation operation) {
    for (;;) {
      ERR_clear_error();
      int result = operation();
      if (!Flush()) return -1;
      if (result > 0) return result;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) return -1;
      std::string bytes;
      if (!c_.ReadSome(&bytes)) return -1;
      BIO_write(in_, bytes.data(), int(bytes.size()));
    }
  }

  bool ReadMore() {
    char block[16384];
    int count = Drive([&] { return SSL_read(ssl_, block, sizeof block); });
    if (count <= 0) return false;
    pending_.append(block, size_t(count));
    return true;
  }

  LoopbackConnection& c_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string pending_;
};
