#include "cmd/connector/runtime/local_urls.h"

#include <algorithm>

#include "internal/platform/network.h"

namespace scanlume::runtime {

std::vector<std::string> localURLs() {
  std::vector<std::string> urls{"http://127.0.0.1:8096"};
  for (const std::string& address : platform::interfaceIPv4Addresses()) {
    std::string url = "http://" + address + ":8096";
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace scanlume::runtime
