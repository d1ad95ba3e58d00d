/*
 * Builds the text of DroidVNC-NG's settings file with its hash and marker value, compares a
 * device's settings with the wanted ones, and adds a service to a colon-separated list. The
 * functions work on text alone and touch no device. A defaultsFile built here can serve as the
 * wanted side of the comparison, since JSON parsing ignores its final line break.
 */
#include "manager/tooling/vnc/droidvnc_files.h"

#include <array>

#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::manager {
namespace {

constexpr std::array<std::string_view, 7> kComparedSettings = {
    "port", "password", "accessKey", "viewOnly", "showPointers", "fileTransfer", "startOnBoot"};

}  // namespace

DroidVncFiles droidVncFiles(std::string_view password, int port, std::string_view configSha256) {
  const json::Value defaults(json::Object{{"accessKey", password},
                                          {"fileTransfer", false},
                                          {"password", password},
                                          {"port", port},
                                          {"showPointers", false},
                                          {"startOnBoot", false},
                                          {"viewOnly", false}});
  const std::string object = json::write(defaults, {.indent = true, .escapeHtml = true});
  // Hashed before the line break is appended, so hashing the whole pushed file gives another
  // value.
  std::string hash = crypto::sha256Hex(object);
  const std::string_view sourceHash = text::trim(configSha256);
  std::string marker = sourceHash.empty() ? hash : std::string(sourceHash);
  return {.defaultsFile = object + "\n",
          .configHash = std::move(hash),
          .markerValue = std::move(marker)};
}

bool droidVncDefaultsAgree(std::string_view deviceText, std::string_view wantedText) {
  const Result<json::Value> device = json::parse(deviceText);
  const Result<json::Value> wanted = json::parse(wantedText);
  if (!device || !wanted || !device->isObject() || !wanted->isObject()) return false;
  for (std::string_view key : kComparedSettings) {
    // Printing both sides makes the text "5900" agree with the number 5900. A key absent on one
    // side prints "<nil>", which differs from "false".
    if (json::defaultText(device->find(key), json::NumberForm::float64) !=
        json::defaultText(wanted->find(key), json::NumberForm::float64)) {
      return false;
    }
  }
  return true;
}

std::string addAccessibilityService(std::string_view list, std::string_view service) {
  std::string_view current = text::trim(list);
  if (text::equalsIgnoreAsciiCase(current, "null")) current = {};
  if (current.empty()) return std::string(service);
  // For "a:b" the entries start at 0 and 2; start then becomes 4, past size 3, and the loop ends.
  for (std::size_t start = 0; start <= current.size();) {
    const std::size_t end = std::min(current.find(':', start), current.size());
    if (text::equalsIgnoreAsciiCase(text::trim(current.substr(start, end - start)), service)) {
      return std::string(current);
    }
    start = end + 1;
  }
  return std::string(current) + ":" + std::string(service);
}

}  // namespace scanlume::manager
