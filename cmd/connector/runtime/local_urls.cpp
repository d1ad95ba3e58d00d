/*
 * Seeds the list with the loopback URL and appends one per interface address, comparing finished
 * URLs so that an address held by two interfaces appears once.
 */
#include "cmd/connector/runtime/local_urls.h"

#include <algorithm>

#include "internal/platform/network.h"

namespace scanlume::runtime {

std::vector<std::string> localURLs(std::string_view port) {
  const std::string suffix = ":" + std::string(port);
  std::vector<std::string> urls{"http://127.0.0.1" + suffix};
  for (const std::string& address : platform::interfaceIPv4Addresses()) {
    std::string url = "http://" + address + suffix;
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace scanlume::runtime
