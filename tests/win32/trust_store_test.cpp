// The Windows store of trusted roots: a server whose authority sits in the current user's ROOT
// store is trusted without any bundle of our own, and one of an unknown authority is refused.
// winsock2.h before windows.h, wincrypt.h named on its own (windows.h may already have come in
// lean, without it), all before OpenSSL, whose headers undefine the names wincrypt.h and OpenSSL
// share.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <ws2tcpip.h>
// clang-format on

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "dovrin/webdav.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/peers/test_ca.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

using test::peers::CertifiedKey;
using test::peers::TestCertificateAuthority;

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct StoreClose {
  void operator()(HCERTSTORE s) const noexcept { CertCloseStore(s, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) {
      closesocket(s_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// The DER form of a PEM certificate file.
std::vector<unsigned char> der_of(const std::filesystem::path& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(pem.string().c_str(), "r"), BIO_free);
  std::unique_ptr<X509, X509Free> cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                          : nullptr);
  if (!cert) {
    throw std::runtime_error("cannot read " + pem.string());
  }
  int size = i2d_X509(cert.get(), nullptr);
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

// Puts a certificate into the current user's ROOT store for as long as the object lives.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::filesystem::path& pem) : der_(der_of(pem)) {
    StorePtr store(CertOpenSystemStoreW(0, L"ROOT"));
    if (!store || !CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der_.data(),
                                                    static_cast<DWORD>(der_.size()),
                                                    CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      throw std::runtime_error("cannot add to the ROOT store: " + std::to_string(GetLastError()));
    }
  }
  ~TrustedRoot() {
    StorePtr store(CertOpenSystemStoreW(0, L"ROOT"));
    if (!store) {
      return;
    }
    PCCERT_CONTEXT ours = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                       static_cast<DWORD>(der_.size()));
    PCCERT_CONTEXT found = ours == nullptr
                               ? nullptr
                               : CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, ours, nullptr);
    if (ours != nullptr) {
      CertFreeCertificateContext(ours);
    }
    if (found != nullptr) {
      CertDeleteCertificateFromStore(found);  // frees the context
    }
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

 private:
  std::vector<unsigned char> der_;
};

// An https server on 127.0.0.1 with one certificate, answering every request with 200 "ok".
class TlsServer {
 public:
  explicit TlsServer(const CertifiedKey& identity) : context_(SSL_CTX_new(TLS_server_method())) {
    if (!context_ ||
        SSL_CTX_use_certificate_chain_file(context_.get(), identity.certificate.string().c_str()) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), identity.key.string().c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the server certificate");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof addr;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_.get(), 8) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stopping_ = true;
    closesocket(listener_.get());  // wakes accept()
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/info"; }
  int handshakes() const { return handshakes_; }

 private:
  void serve() {
    while (!stopping_) {
      Socket client(accept(listener_.get(), nullptr, nullptr));
      if (client.get() == INVALID_SOCKET) {
        continue;
      }
      std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
      SSL_set_fd(ssl.get(), static_cast<int>(client.get()));
      if (SSL_accept(ssl.get()) != 1) {
        continue;
      }
      ++handshakes_;
      char buffer[4096];
      SSL_read(ssl.get(), buffer, sizeof buffer);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl.get());
    }
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> context_;
  Socket listener_{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

class TrustStoreTest : public test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  // A request through the agent's own session, which trusts the system's store (no bundle).
  ServerReply fetch(const std::string& url) {
    WebDAVClient client(adapter, SessionOptions{});
    return client.get(url, {});
  }

  test::FakeOSAdapter adapter{sandbox()};
};

TEST_F(TrustStoreTest, AnAuthorityInTheUsersRootStoreIsTrusted) {
  TestCertificateAuthority ca;
  TlsServer server(ca.localhost());
  EXPECT_FALSE(fetch(server.url()).status);  // not yet in the store

  TrustedRoot trusted(ca.ca_certificate());
  auto reply = fetch(server.url());
  EXPECT_EQ(reply.status, 200) << reply.describe();
  EXPECT_EQ(reply.text, "ok");

  // Another authority, never imported, stays unknown.
  TestCertificateAuthority unknown;
  TlsServer other(unknown.localhost());
  auto refused = fetch(other.url());
  EXPECT_FALSE(refused.status);
  EXPECT_FALSE(refused.reason.empty());
  EXPECT_EQ(other.handshakes(), 0);
}

}  // namespace
}  // namespace dovrin
