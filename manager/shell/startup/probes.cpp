/*
 * Answers two questions about an address: whether this manager's page is served there, and whether
 * a TCP connection opens. A failure of any kind is a plain no, so callers can't tell a bad address
 * from a refusal or a time-out.
 */
#include "manager/shell/startup/probes.h"

#include <charconv>

#include "internal/httpclient/client.h"
#include "internal/netaddr/ip.h"
#include "internal/sys/tcp.h"
#include "manager/shell/web/page.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxPage = 2 * 1024 * 1024;

}  // namespace

bool probeManagerPage(const std::string& url, std::chrono::milliseconds timeout) {
  // A redirect isn't followed, so its 3xx status counts as no page.
  httpclient::Client client({.timeout = timeout, .followRedirects = false});
  httpclient::Request request;
  request.url = url;
  auto reply = httpclient::sendReadingAtMost(client, request, kMaxPage);
  return reply && reply->status == 200 && isManagerPage(reply->body);
}

unsigned portOf(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  unsigned port = 0;
  const char* end = address.data() + address.size();
  if (std::from_chars(address.data() + colon + 1, end, port).ptr != end || port > 65535) return 0;
  return port;
}

bool tcpReachable(std::string_view address, std::chrono::milliseconds timeout) {
  const unsigned port = portOf(address);
  std::string host(netaddr::splitHostPort(address).value_or(""));
  if (host == "localhost") host = "127.0.0.1";
  // An address only: a name other than localhost is never looked up.
  if (!netaddr::parseIP(host) || port == 0) return false;
  auto endpoints = sys::resolve(host, std::to_string(port));
  return endpoints && sys::TcpStream::dial(*endpoints, std::string(address), timeout).has_value();
}

}  // namespace scanlume::manager
