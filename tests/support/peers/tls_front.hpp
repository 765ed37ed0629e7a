// TLS in front of a plain HTTP server on loopback (the development server, Apache): accepts TLS
// on 127.0.0.1 with a test certificate and passes the bytes to and from 127.0.0.1:<backend>. In
// the test process (OpenSSL), so it starts at once. The backend sees plain HTTP and does not
// know the client used https. Stopped when the object goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peers/net.hpp"
#include "tests/support/peers/test_ca.hpp"

namespace dovrin::test::peers {

class TlsFront {
 public:
  // Serves `identity` (e.g. TestCertificateAuthority::localhost()) and forwards to
  // 127.0.0.1:backend_port.
  TlsFront(int backend_port, const CertifiedKey& identity);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>"; no trailing slash.
  std::string base_url() const { return "https://localhost:" + std::to_string(port_); }
  // Connections whose handshake succeeded, and those whose handshake failed (a client that
  // rejected the certificate, say).
  int handshakes() const { return handshakes_; }
  int failed_handshakes() const { return failed_handshakes_; }

 private:
  struct Context;

  void accept_loop();
  void serve(Fd client);

  int backend_port_;
  std::unique_ptr<Context> context_;
  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> failed_handshakes_{0};
  OpenSockets open_sockets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace dovrin::test::peers
