/*
 * Implements the byte stream below a WebSocket twice: one version forwards to the TCP stream, the
 * other passes the bytes through OpenSSL. TlsClient::create sets up one SSL_CTX with the trusted
 * roots; TlsClient::handshake makes an SSL from it for a connection, sets the server name to
 * expect and completes the handshake before it hands the transport out. Handshake, reads and
 * writes share one loop: try the OpenSSL call, let waitFor wait or turn the result into an error,
 * and try again.
 */
#include "internal/sync/mutex.h"
#include "internal/websocket/transport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <utility>

namespace scanlume::websocket {
namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(sys::TcpStream connection) : connection_(std::move(connection)) {}
  Result<std::size_t> readSome(std::span<char> into) override { return connection_.readSome(into); }
  Result<void> writeAll(std::string_view bytes) override { return connection_.writeAll(bytes); }
  void close() override { connection_.close(); }
  void setDeadline(std::optional<Deadline> deadline) override { connection_.setDeadline(deadline); }
  void setWriteTimeout(std::optional<std::chrono::nanoseconds> timeout) override {
    connection_.setWriteTimeout(timeout);
  }

 private:
  sys::TcpStream connection_;
};

// The reason of the last OpenSSL failure; clears the thread's error queue.
std::string lastSslReason() {
  // ERR_get_error takes the oldest entry of the queue, which is the first error the failing call
  // recorded when the queue was empty before it.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool isIpLiteral(const std::string& host) {
  // Sixteen bytes hold either result, four for IPv4 or sixteen for IPv6; the parsed address is
  // dropped and only the success of the parse counts.
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// OpenSSL's SSL object is not safe for calls from two threads at once, while a WebSocket has
// a reader and writers working side by side. The socket is non-blocking: each OpenSSL call
// runs under the lock and returns at once, and the waits for the socket happen outside it,
// so a reader blocked for data never holds up a writer.
class TlsTransport final : public Transport {
 public:
  TlsTransport(sys::TcpStream connection, SSL* ssl)
      : connection_(std::move(connection)), ssl_(ssl) {}

  Result<void> handshake() {
    for (;;) {
      const int error = call([&](SSL* ssl) { return SSL_connect(ssl); });
      if (error == SSL_ERROR_NONE) return {};
      if (auto waited = waitFor(error, "tls handshake"); !waited) return waited;
    }
  }

  Result<std::size_t> readSome(std::span<char> into) override {
    for (;;) {
      std::size_t got = 0;
      const int error =
          call([&](SSL* ssl) { return SSL_read_ex(ssl, into.data(), into.size(), &got); });
      // Checked before OpenSSL's result: close() may have run during the call or the wait before
      // it, and the caller must then hear of the close, even if bytes were decrypted.
      if (connection_.closed()) {
        return fail(connection_.failure("read", "use of closed network connection"));
      }
      if (error == SSL_ERROR_NONE) return got;
      if (error == SSL_ERROR_ZERO_RETURN) return fail("EOF", ErrorKind::endOfStream);
      if (auto waited = waitFor(error, "read"); !waited) return fail(waited.error());
    }
  }

  Result<void> writeAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      // One call may send only part: a TLS record holds at most 16384 bytes, so 40000 bytes may go
      // as 16384, 16384 and 7232. The view moves on only after a success, so a retry after a wait
      // offers the same bytes again, as OpenSSL demands.
      const int error =
          call([&](SSL* ssl) { return SSL_write_ex(ssl, bytes.data(), bytes.size(), &sent); });
      if (connection_.closed()) {
        return fail(connection_.failure("write", "use of closed network connection"));
      }
      if (error == SSL_ERROR_NONE) {
        bytes.remove_prefix(sent);
        continue;
      }
      if (auto waited = waitFor(error, "write"); !waited) return waited;
    }
    return {};
  }

  void close() override { connection_.close(); }
  void setDeadline(std::optional<Deadline> deadline) override { connection_.setDeadline(deadline); }
  void setWriteTimeout(std::optional<std::chrono::nanoseconds> timeout) override {
    connection_.setWriteTimeout(timeout);
  }

 private:
  // One OpenSSL call under the lock; SSL_ERROR_NONE when it succeeded (returned 1).
  template <class Operation>
  int call(Operation operation) {
    sync::Lock lock(mu_);
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would make this result look like a failure. For the same reason it must run on the same
    // thread right after the operation, still under the lock.
    ERR_clear_error();
    const int result = operation(ssl_.get());
    return result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
  }

  // Waits for what OpenSSL asked for, or turns its error into ours.
  Result<void> waitFor(int error, std::string_view operation) {
    // Success here means only that the socket is ready; the caller has to repeat its OpenSSL call.
    // A read can want POLLOUT and a write POLLIN, so the event comes from the error and not from
    // the operation.
    if (error == SSL_ERROR_WANT_READ) return connection_.waitReady(POLLIN, operation);
    if (error == SSL_ERROR_WANT_WRITE) return connection_.waitReady(POLLOUT, operation);
    if (connection_.closed()) {
      return fail(connection_.failure(operation, "use of closed network connection"));
    }
    if (error == SSL_ERROR_ZERO_RETURN) return fail("EOF", ErrorKind::endOfStream);
    if (operation == "tls handshake") {
      // A rejected certificate also shows up as a general SSL error, so the verify result is asked
      // first to give the more useful text.
      long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return fail(std::string("tls: failed to verify certificate: ") +
                    X509_verify_cert_error_string(verify));
      }
      if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return fail("tls: handshake: connection closed by the server");
      }
      return fail("tls: handshake: " + lastSslReason());
    }
    // With nothing in OpenSSL's queue the failure came from the system call, and its cause is in
    // errno.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return fail(connection_.failure(operation, sys::errnoText(errno)));
    }
    return fail(connection_.failure(operation, "tls: " + lastSslReason()));
  }

  sys::TcpStream connection_;
  sync::Mutex mu_;  // every call into ssl_
  // Declared after connection_ and so destroyed before it: the SSL is freed while its descriptor
  // is still open. SSL_set_fd does not hand over ownership, so the descriptor is closed by
  // connection_ alone.
  std::unique_ptr<SSL, SslFree> ssl_ PT_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Transport> plainTransport(sys::TcpStream connection) {
  return std::make_unique<PlainTransport>(std::move(connection));
}

struct TlsClient::Context {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free accepts null, so a Context whose SSL_CTX_new failed can be destroyed as well.
  ~Context() { SSL_CTX_free(ctx); }
};

TlsClient::TlsClient(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// Defined here because deleting the Context needs its full type, which the header only declares.
TlsClient::~TlsClient() = default;

Result<std::shared_ptr<TlsClient>> TlsClient::create(const std::string& caFile) {
  auto context = std::make_unique<Context>();
  context->ctx = SSL_CTX_new(TLS_client_method());
  if (!context->ctx) return fail("tls: " + lastSslReason());
  SSL_CTX* ctx = context->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // No renegotiation: it would make a read write and a write read behind the lock's back.
  // A peer that drops the connection without a close alert ends the stream like one that
  // sends it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write may return after part of the data, and its retry may pass another buffer address as
  // long as the contents are the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool loaded = caFile.empty()
                          ? SSL_CTX_set_default_verify_paths(ctx) == 1
                          : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
  if (!loaded) return fail("tls: trusted roots: " + lastSslReason());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<TlsClient>(new TlsClient(std::move(context)));
}

Result<std::unique_ptr<Transport>> TlsClient::handshake(sys::TcpStream connection,
                                                        const std::string& host) {
  // The SSL holds its own reference to the SSL_CTX, so the transport may outlive this TlsClient.
  SSL* ssl = SSL_new(context_->ctx);
  if (!ssl) return fail("tls: " + lastSslReason());
  // Read before the move below takes the stream away. Once the transport exists it owns both
  // stream and SSL, and each later error return releases them.
  const int fd = connection.fd();
  auto transport = std::make_unique<TlsTransport>(std::move(connection), ssl);
  SSL_set_fd(ssl, fd);
  // A wildcard must fill a whole label: *.example.com can match a.example.com, but a*.example.com
  // matches nothing.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal is compared with the certificate's IP addresses and sent without SNI, which
  // carries host names only. A name such as localhost is both sent as SNI and set as the name to
  // verify. This must precede the handshake, where both are used.
  const bool named = isIpLiteral(host)
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                               SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named) return fail("tls: server name: " + lastSslReason());
  if (auto done = transport->handshake(); !done) return fail(done.error());
  return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace scanlume::websocket
