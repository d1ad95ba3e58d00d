/*
 * Turns loosely typed page and catalog text into values that can be compared or used as file
 * names. A request is normalised first and then tested rule by rule, stopping at the first
 * failure. Catalog selection reduces both sides to slugs, takes the first entry that matches and
 * accepts it only if its file name, digest and size pass the package check.
 */
#include "manager/onec/request.h"

#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/text/trimmed.h"
#include "manager/onec/slug.h"

namespace scanlume::manager::onec {

namespace {

// The limits count bytes, so a Cyrillic letter in UTF-8 uses two of them.
constexpr std::size_t kMaxConnectionValue = 2048;
constexpr std::size_t kMaxUser = 256;
constexpr std::size_t kMaxPassword = 4096;
constexpr std::string_view kNoConfiguration = "конфигурация 1С не определена";

// The last element of a name that may carry folders of either kind.
std::string_view lastElement(std::string_view name) {
  // The result is a view into name, which must outlive it; "dir/" gives an empty one.
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

void wipe(std::string& secret) {
  // Volatile keeps the compiler from dropping writes to memory that is about to be given up. The
  // loop needs the size, so clear() comes after it.
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

Result<void> validateOneCInstallRequest(OneCInstallRequest& request) {
  const auto refuse = [](std::string_view text) {
    return fail(std::string(text), ErrorKind::invalidInput);
  };
  request.module = slugName(request.module);
  request.configuration = slugName(request.configuration);
  request.connection_type = text::trimmed(request.connection_type);
  request.connection_value = text::trimmed(request.connection_value);
  request.user = text::trimmed(request.user);
  // The slug is tested, not the raw text, so a purely Cyrillic name such as "Розница" is refused
  // like an empty one.
  if (request.configuration.empty()) return refuse(kNoConfiguration);
  const std::string type = text::toLowerAscii(request.connection_type);
  if (type == "file") {
    request.connection_type = "File";
  } else if (type == "server") {
    request.connection_type = "Server";
  } else if (type == "ibname") {
    request.connection_type = "IBName";
  } else {
    return refuse("выберите тип базы: файловая, серверная или из списка 1С");
  }
  if (request.connection_value.empty() || request.connection_value.size() > kMaxConnectionValue) {
    return refuse("укажите базу 1С");
  }
  if (request.user.size() > kMaxUser || request.password.size() > kMaxPassword) {
    return refuse("слишком длинные учетные данные 1С");
  }
  if (request.force_close_local_sessions) request.close_local_sessions = true;
  return {};
}

Result<std::string> ExtensionPackage::packageFileName() const {
  const std::string_view named =
      text::trim(original_name).empty() ? text::trim(filename) : text::trim(original_name);
  const std::string_view name = lastElement(named);
  bool unsafe =
      name.empty() || name == "." || name == ".." || name.find(':') != std::string_view::npos;
  // The cast matters where char is signed: bytes from 0x80 up, as in Cyrillic UTF-8 names, would
  // otherwise be negative and count as control characters.
  for (char c : name) unsafe = unsafe || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  if (unsafe) return fail("недопустимое имя установочного архива", ErrorKind::invalidInput);
  return std::string(name);
}

bool ExtensionPackage::isContractPackage() const {
  auto name = packageFileName();
  return name && text::endsWithIgnoreAsciiCase(*name, ".zip") && !text::trim(sha256).empty() &&
         size > 0;
}

Result<ExtensionPackage> selectExtensionPackage(const std::vector<ExtensionPackage>& catalog,
                                                std::string_view configuration,
                                                std::string_view module) {
  const std::string wantedConfiguration = slugName(configuration);
  const std::string wantedModule = slugName(module);
  if (wantedConfiguration.empty()) {
    return fail(std::string(kNoConfiguration), ErrorKind::invalidInput);
  }
  for (const ExtensionPackage& entry : catalog) {
    if (slugName(entry.configuration) != wantedConfiguration) continue;
    if (!wantedModule.empty()) {
      // An entry with a blank module counts as "scanlume", so asking for that module finds it.
      const std::string entryModule = text::trim(entry.module).empty() ? "scanlume" : entry.module;
      if (slugName(entryModule) != wantedModule) continue;
    }
    // Ends the search even if a later entry would pass.
    if (!entry.isContractPackage()) {
      return fail(
          "для этой конфигурации загружен обычный файл, а не безопасный ZIP-установщик с "
          "контрактом",
          ErrorKind::conflict);
    }
    return entry;
  }
  return fail("установочный архив для активной конфигурации не найден", ErrorKind::notFound);
}

}  // namespace scanlume::manager::onec
