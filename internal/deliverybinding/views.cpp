/*
 * Gives each reader of the binding file its own small record. Every call reads the file again and
 * decodes only the keys of the view asked for; any failure on the way becomes an empty result,
 * with no reason given. The functions then trim values and decide whether the binding is usable,
 * each by its own rule.
 */
#include "internal/deliverybinding/views.h"

#include "internal/deliverybinding/binding.h"
#include "internal/files/files.h"
#include "internal/text/text.h"

namespace scanlume::deliverybinding {

namespace {

// Only what boundStoreName needs, so a damaged key elsewhere, such as store_id, does not hide the
// name.
struct StoreNameView {
  bool active = false;
  std::string store_name;
  std::string installation_token;

  static constexpr auto jsonFields() {
    return json::fields(json::field("active", &StoreNameView::active),
                        json::field("store_name", &StoreNameView::store_name),
                        json::field("installation_token", &StoreNameView::installation_token));
  }
};

struct CatalogView {
  std::string extensions_url;

  static constexpr auto jsonFields() {
    return json::fields(json::field("extensions_url", &CatalogView::extensions_url));
  }
};

bool blank(std::string_view value) {
  return text::trim(value).empty();
}

// The binding of the data folder as `View`; nullopt when there is none to read.
template <class View>
std::optional<View> readView(const std::filesystem::path& dataDir) {
  auto raw = files::readFile(dataDir / kDeliveryBindingFile);
  if (!raw) return std::nullopt;
  auto view = decodeView<View>(*raw);
  if (!view) return std::nullopt;
  return std::move(*view);
}

}  // namespace

ServiceBinding loadServiceBinding(const std::filesystem::path& dataDir) {
  auto binding = readView<ServiceBinding>(dataDir);
  if (!binding) return {};
  // `url` is a view into the string replaced below, so the result is built as a new string before
  // it is assigned. An address of slashes alone ends up empty, which makes complete() false.
  std::string_view url = text::trim(binding->server_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  binding->server_url = std::string(url);
  binding->installation_id = std::string(text::trim(binding->installation_id));
  binding->installation_token = std::string(text::trim(binding->installation_token));
  return *binding;
}

ActiveBinding activeDeliveryExtensions(const std::filesystem::path& dataDir) {
  auto binding = readView<ExtensionBinding>(dataDir);
  if (!binding) return {};
  // Worked out before the binding is moved from. The stored `active` flag plays no part, and the
  // binding is returned with its values untrimmed even when this is false.
  const bool active = !blank(binding->installation_token) && !blank(binding->extensions_url) &&
                      !blank(binding->configuration_type);
  return {active, std::move(*binding)};
}

std::string boundStoreName(const std::filesystem::path& dataDir) {
  auto binding = readView<StoreNameView>(dataDir);
  if (!binding || !binding->active || blank(binding->installation_token)) return {};
  return std::string(text::trim(binding->store_name));
}

std::string catalogAddress(const std::filesystem::path& dataDir) {
  // Needs neither a token nor an active binding: a stored address is enough.
  auto binding = readView<CatalogView>(dataDir);
  return binding ? std::string(text::trim(binding->extensions_url)) : std::string();
}

}  // namespace scanlume::deliverybinding
