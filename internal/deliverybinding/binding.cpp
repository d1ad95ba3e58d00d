/*
 * Loads, saves and deletes the binding file. Loading never fails: trouble decoding is put in the
 * record's `error`, and a blank server address is filled in from the base URL callback, as it is
 * on saving. Saves go through a temporary file, which is why removal also clears leftovers.
 */
#include "internal/deliverybinding/binding.h"

#include <system_error>

#include "internal/deliverybinding/views.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/text.h"

namespace scanlume::deliverybinding {

// A token of white space alone counts as none; `active` is not consulted.
bool DeliveryBinding::paired() const {
  return !text::trim(installation_token).empty();
}

std::string encodeBinding(const DeliveryBinding& binding) {
  std::string bytes = json::write(json::encode(binding), {.indent = true});
  bytes += '\n';
  return bytes;
}

BindingFile::BindingFile(std::filesystem::path folder, std::function<std::string()> baseURL)
    : folder_(std::move(folder)), baseURL_(std::move(baseURL)) {}

DeliveryBinding BindingFile::load() const {
  DeliveryBinding binding;
  if (auto raw = files::readFile(path()); raw) {
    if (auto decoded = decodeView<DeliveryBinding>(*raw)) {
      binding = std::move(*decoded);
    } else {
      binding.error = std::string(kDamagedBindingError);
    }
  }
  if (text::trim(binding.server_url).empty()) binding.server_url = baseURL();
  return binding;
}

// Takes the binding by value, so filling in the address leaves the caller's record as it was.
Result<void> BindingFile::save(DeliveryBinding binding) const {
  if (auto made = files::ensureDir(folder_, 0755); !made) return made;
  if (text::trim(binding.server_url).empty()) binding.server_url = baseURL();
  return files::writeFileAtomic(path(), encodeBinding(binding), 0600);
}

Result<void> BindingFile::remove() const {
  removeLeftovers();
  // std::filesystem::remove sets no error for a missing file, so removing twice succeeds.
  std::error_code ec;
  std::filesystem::remove(path(), ec);
  if (ec) return fail("remove " + path().string() + ": " + ec.message());
  return {};
}

void BindingFile::removeLeftovers() const {
  files::removeLeftoverTemporaries(folder_, kDeliveryBindingFile);
}

}  // namespace scanlume::deliverybinding
