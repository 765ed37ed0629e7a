// A certificate authority for TLS tests: a CA certificate and server certificates it signed,
// made with OpenSSL when the object is built and written as PEM files to a directory of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace dovrin::test::peers {

// A certificate and its private key, as PEM files.
struct CertifiedKey {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

struct CertificateRequest {
  std::string name{};                       // file stem and common name
  std::vector<std::string> dns_names{};     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses{};  // subjectAltName IP entries ("127.0.0.1", "::1")
  std::chrono::hours valid_from{-24};       // relative to now
  std::chrono::hours valid_until{24 * 30};
};

class TestCertificateAuthority {
 public:
  // Makes the CA ("Dovrin Test CA") and two server certificates: localhost() for "localhost",
  // 127.0.0.1 and ::1, and wrong_host() for "wrong-host.invalid" only. EC P-256 keys, SHA-256.
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA certificate (PEM), for CURLOPT_CAINFO.
  const std::filesystem::path& ca_certificate() const { return ca_certificate_; }
  const CertifiedKey& localhost() const { return localhost_; }
  const CertifiedKey& wrong_host() const { return wrong_host_; }
  const std::filesystem::path& directory() const { return dir_.path(); }

  // Another server certificate signed by this CA (an expired one, say).
  CertifiedKey issue(const CertificateRequest& request);

 private:
  struct Keys;

  TempDir dir_;
  std::unique_ptr<Keys> keys_;
  std::filesystem::path ca_certificate_;
  CertifiedKey localhost_;
  CertifiedKey wrong_host_;
};

}  // namespace dovrin::test::peers
