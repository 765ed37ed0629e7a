/*
 * Terminates TLS on a loopback port and relays the plaintext to a backend port. An acceptor thread
 * hands each client to serve(), which runs the handshake, connects to the backend and copies data
 * both ways. The copying ends when either side closes or stopping_ is set. A 50 ms poll and
 * receive timeout keep every thread checking stopping_, and the destructor joins the acceptor
 * before the connection threads.
 */
#include "tests/support/peers/tls_front.hpp"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace dovrin::test::peers {

namespace {

// Bounds how long any thread takes to notice that the front is stopping.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Drains the whole queue, joined with "; ", so it is empty afterwards.
std::string openssl_error() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += text.empty() ? "" : "; ";
    text += buffer;
  }
  return text;
}

}  // namespace

struct TlsFront::Context {
  SSL_CTX* ctx = nullptr;
  ~Context() { SSL_CTX_free(ctx); }
};

TlsFront::TlsFront(int backend_port, const CertifiedKey& identity)
    : backend_port_(backend_port), context_(std::make_unique<Context>()) {
  context_->ctx = SSL_CTX_new(TLS_server_method());
  if (context_->ctx == nullptr ||
      SSL_CTX_use_certificate_chain_file(context_->ctx, identity.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_->ctx, identity.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context_->ctx) != 1) {
    throw std::runtime_error("TlsFront: cannot use " + identity.certificate.string() + ": " +
                             openssl_error());
  }
  // Reads return after records that carry no data (session tickets, key updates) instead of
  // blocking for more, so that the relay loop never waits on one side only.
  SSL_CTX_clear_mode(context_->ctx, SSL_MODE_AUTO_RETRY);
  listener_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor stops first so no connection starts afterwards; the sockets are then shut down to
// wake blocked threads before they are joined.
TlsFront::~TlsFront() {
  stopping_ = true;
  acceptor_.join();
  open_sockets_.shut_down_all();
  for (auto& connection : connections_) {
    connection.join();
  }
}

void TlsFront::accept_loop() {
  accept_until_stopped(listener_, stopping_, connections_,
                       [this](Fd client) { serve(std::move(client)); });
}

void TlsFront::serve(Fd client) {
  block_sigpipe_in_this_thread();
  OpenSockets::Entry client_entry(open_sockets_, client.get());
  // Blocking reads give up after a poll interval, so that a stopping front is noticed.
  timeval interval{0, static_cast<suseconds_t>(
                          std::chrono::duration_cast<std::chrono::microseconds>(kPoll).count())};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval);

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_->ctx));
  if (!ssl || SSL_set_fd(ssl.get(), client.get()) != 1) {
    return;
  }
  // The receive timeout makes SSL_accept return WANT_READ every 50 ms, so a slow handshake is
  // retried until the 10 s deadline.
  auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  for (;;) {
    int result = SSL_accept(ssl.get());
    if (result == 1) {
      break;
    }
    int error = SSL_get_error(ssl.get(), result);
    ERR_clear_error();
    // Any other error, a stopping front or a passed deadline counts as a failed handshake.
    if (error != SSL_ERROR_WANT_READ || stopping_ || std::chrono::steady_clock::now() > deadline) {
      ++failed_handshakes_;
      return;
    }
  }
  ++handshakes_;

  Fd backend = connect_loopback(backend_port_);
  if (!backend) {
    // The client gets close_notify when no backend accepts.
    SSL_shutdown(ssl.get());
    return;
  }
  OpenSockets::Entry backend_entry(open_sockets_, backend.get());
  // 16384 bytes is the largest plaintext one TLS record carries.
  char buffer[16384];
  while (!stopping_) {
    // Bytes already decrypted inside SSL are invisible to poll, so they are read without polling.
    bool from_client = SSL_pending(ssl.get()) > 0;
    bool from_backend = false;
    if (!from_client) {
      pollfd fds[2] = {{client.get(), POLLIN, 0}, {backend.get(), POLLIN, 0}};
      // On a timeout or an interrupted poll, the loop only checks stopping_ again.
      if (::poll(fds, 2, static_cast<int>(kPoll.count())) <= 0) {
        continue;
      }
      // Any revents, POLLHUP and POLLERR included, leads to a read, where an end or an error shows
      // up.
      from_client = fds[0].revents != 0;
      from_backend = fds[1].revents != 0;
    }
    if (from_client) {
      int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (!send_all(backend.get(), buffer, static_cast<std::size_t>(n))) {
          break;
        }
      } else {
        int error = SSL_get_error(ssl.get(), n);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ) {
          break;  // close_notify, reset or a broken record: the client is done
        }
      }
    }
    if (from_backend) {
      auto n = ::recv(backend.get(), buffer, sizeof buffer, 0);
      // A backend EOF or error sends close_notify to the client and ends the relay.
      if (n <= 0) {
        SSL_shutdown(ssl.get());
        break;
      }
      if (SSL_write(ssl.get(), buffer, static_cast<int>(n)) <= 0) {
        ERR_clear_error();
        break;
      }
    }
  }
}

}  // namespace dovrin::test::peers
