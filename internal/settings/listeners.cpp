/*
 * Splits a listen address into host and port in one place, builds local URLs and ports from the
 * parts, and lets a caller's setting fall back to an address derived from its listener.
 */
#include "internal/settings/listeners.h"

namespace scanlume::settings {

namespace {

// Both views point into the text given to split and must not outlive it.
struct HostAndPort {
  std::string_view host;  // without the brackets of an IPv6 address
  std::string_view port;
};

HostAndPort split(std::string_view address) {
  // The last colon, since an IPv6 host has its own: "[::1]:8097" gives "::1" and "8097".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {address, {}};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, address.substr(colon + 1)};
}

}  // namespace

std::string localURL(std::string_view listenAddress) {
  const auto [host, port] = split(listenAddress);
  // A listener on every address answers on loopback too.
  std::string reached;
  if (host.empty() || host == "0.0.0.0") {
    reached = "127.0.0.1";
  } else if (host == "::") {
    reached = "[::1]";
  } else if (host.find(':') != std::string_view::npos) {
    // Brackets go back on, as a URL needs them around an IPv6 host.
    reached = "[" + std::string(host) + "]";
  } else {
    reached = std::string(host);
  }
  return "http://" + reached + ":" + std::string(port);
}

std::string portOf(std::string_view listenAddress) {
  return std::string(split(listenAddress).port);
}

std::string FollowingSetting::value() const {
  if (own_.overridden()) return own_.value();
  return derive_(listener_.value());
}

}  // namespace scanlume::settings
