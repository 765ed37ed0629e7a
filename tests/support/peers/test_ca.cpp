/*
 * Makes a self-signed CA and server certificates with OpenSSL and writes them as PEM files into
 * the object's private directory. The unique_ptr aliases free every OpenSSL object on any path,
 * and fail() turns OpenSSL's error queue into std::runtime_error. The constructor builds and signs
 * the CA, then calls issue() twice. issue() and later callers reuse the CA key and certificate
 * kept in Keys.
 */
#include "tests/support/peers/test_ca.hpp"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace dovrin::test::peers {

namespace {

// The OpenSSL free function is fixed at compile time, so each alias needs no deleter argument.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Only the earliest queued error is reported; the rest are cleared so a later failure does not
// show stale ones.
[[noreturn]] void fail(const std::string& what) {
  std::string message = "test CA: " + what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    fail("cannot make an EC key");
  }
  return key;
}

// The context names the issuer so that keyid:always can copy the issuer's subject key identifier;
// the CA therefore gets its own identifier before its authority key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    fail("cannot add extension " + std::string(OBJ_nid2sn(nid)) + "=" + value);
  }
}

// A certificate for `subject_key` named `common_name`, not yet signed; `issuer` null makes it
// self-issued.
CertPtr new_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                        std::chrono::hours valid_from, std::chrono::hours valid_until) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    fail("cannot make a certificate");
  }
  BnPtr serial(BN_new());
  // 127 random bits give a positive serial below 2^127, within the 20 octets X.509 allows, and
  // unlikely to repeat across certificates.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    fail("cannot make a serial number");
  }
  // Offsets are seconds from now: a valid_from of -24 h sets notBefore one day ago, and a negative
  // valid_until makes an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()),
                  std::chrono::duration_cast<std::chrono::seconds>(valid_from).count());
  X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                  std::chrono::duration_cast<std::chrono::seconds>(valid_until).count());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Dovrin tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A null issuer uses the certificate's own subject, making it self-issued.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  if (X509_set_pubkey(cert.get(), subject_key) != 1) {
    fail("cannot set the public key");
  }
  return cert;
}

void sign(X509* cert, EVP_PKEY* issuer_key) {
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) {
    fail("cannot sign the certificate");
  }
}

void write_certificate(const std::filesystem::path& path, X509* cert) {
  BioPtr out(BIO_new_file(path.string().c_str(), "w"));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    fail("cannot write " + path.string());
  }
}

// The key is written without encryption, so servers can load it with no passphrase.
void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  BioPtr out(BIO_new_file(path.string().c_str(), "w"));
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot write " + path.string());
  }
}

}  // namespace

struct TestCertificateAuthority::Keys {
  KeyPtr ca_key;
  CertPtr ca_cert;
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>()) {
  keys_->ca_key = make_key();
  keys_->ca_cert = new_certificate(keys_->ca_key.get(), "Dovrin Test CA", nullptr,
                                   std::chrono::hours(-24), std::chrono::hours(24 * 365));
  X509* ca = keys_->ca_cert.get();
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  add_extension(ca, ca, NID_authority_key_identifier, "keyid:always");
  sign(ca, keys_->ca_key.get());
  // The CA must be signed before it is written, and written before issuing, since both server
  // certificates name it as issuer.
  ca_certificate_ = dir_ / "ca.pem";
  write_certificate(ca_certificate_, ca);

  localhost_ = issue(
      {.name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1", "::1"}});
  wrong_host_ = issue({.name = "wrong-host.invalid", .dns_names = {"wrong-host.invalid"}});
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

CertifiedKey TestCertificateAuthority::issue(const CertificateRequest& request) {
  if (request.dns_names.empty() && request.ip_addresses.empty()) {
    throw std::invalid_argument("test CA: a server certificate needs a DNS name or an address");
  }
  KeyPtr key = make_key();
  CertPtr cert = new_certificate(key.get(), request.name, keys_->ca_cert.get(), request.valid_from,
                                 request.valid_until);
  std::string alt_names;
  for (const auto& dns : request.dns_names) {
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const auto& ip : request.ip_addresses) {
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  }
  X509* issuer = keys_->ca_cert.get();
  add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), issuer, NID_subject_alt_name, alt_names);
  add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  sign(cert.get(), keys_->ca_key.get());

  // The name is the file stem, so issuing the same name twice overwrites the earlier files.
  CertifiedKey files{dir_ / (request.name + ".pem"), dir_ / (request.name + ".key")};
  write_certificate(files.certificate, cert.get());
  write_key(files.key, key.get());
  return files;
}

}  // namespace dovrin::test::peers
