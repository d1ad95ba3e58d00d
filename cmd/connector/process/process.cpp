/*
 * Holds the connector's process-wide objects as function-local statics. Each is built on the first
 * call to its accessor, once even when threads race for it, and later calls return the same
 * object, so callers share its state.
 */
#include "cmd/connector/process/process.h"

namespace scanlume::connector {

using std::chrono::seconds;

httpserver::FailureLimiter& adminPinLimiter() {
  static httpserver::FailureLimiter limiter(8, seconds(300), seconds(300));
  return limiter;
}

httpserver::FailureLimiter& pairingLimiter() {
  static httpserver::FailureLimiter limiter(8, seconds(300), seconds(600));
  return limiter;
}

httpclient::Client& mk500ProxyClient() {
  static httpclient::Client client([] {
    httpclient::ClientOptions options;
    options.timeout = seconds(300);
    options.connectTimeout = seconds(12);
    options.responseHeaderTimeout = seconds(35);
    options.expectContinueTimeout = seconds(2);
    options.maxRedirects = 4;
    options.maxIdleConnections = 16;
    options.idleConnectionTimeout = seconds(90);
    return options;
  }());
  return client;
}

}  // namespace scanlume::connector
