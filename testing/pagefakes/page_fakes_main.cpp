// The outside world of the manager page's browser tests, set up from a JSON file named by the
// one argument:
//
//   {"pairing": {"code": "12345678", "store": {store keys of activation answers}},
//    "packages": [{"entry": {catalog entry}, "files": {"name in the ZIP": "content", ...}}],
//    "central": {"bundle": {settings bundle payload}, "devices": [central fleet records],
//                "config": {device configuration},
//                "components": [{"key", "label", "version", "content"}]},
//    "adb": {"folder": ..., "program": built scanlume-fake-adb,
//            "devices": [{"serial", "model", "packages": ["name\tflag...", ...],
//                         "secure": {setting: value}, "addresses": [["wlan0", "a.b.c.d/n"]]}]},
//    "mk500": {"files": {"terminal path": "content", ...}}}
//
// Each package becomes a ZIP served by the delivery service's extension catalog, its entry
// completed with the file's size, SHA-256 and download_url; when packages are given and the
// store names no extensions_url, the store's activation answer points at that catalog. The
// central service answers every runtime report of the connector with the bundle, signed and
// naming the service as central_url, so an answer that a restart cut off loses nothing; it
// admits the manager of connector "conn-1", installation "inst-1" on machine "machine-1". With
// "mk500" an MK500 is docked: a simulated terminal holding the files, reached through the Remote
// API stand-in with the settings given back. It prints one line {"delivery": url, "central": url,
// "adb": program, "mk500": {setting: value}} once everything answers, and runs until its standard
// input closes (the test that started it ends); the terminal is then switched off and removed.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/json/binding.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"
#include "manager/onec/zip_test_support.h"
#include "testing/fakeadb/device_folder.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/fakedelivery/extensions.h"
#include "testing/fakedelivery/pairing.h"
#include "testing/fakedelivery/service.h"
#include "testing/mk500sim/simulated_terminal.h"

namespace scanlume {
namespace {

namespace fs = std::filesystem;

const json::Array& arrayAt(const json::Value& setup, std::string_view key) {
  static const json::Array none;
  const json::Value* value = setup.find(key);
  return value != nullptr && value->isArray() ? value->asArray() : none;
}

// The packages as ZIP files beside the setup, served by the catalog.
void offerPackages(const json::Array& packages, const fs::path& folder,
                   fakedelivery::ExtensionCatalog& catalog) {
  json::Array entries;
  int number = 0;
  for (const json::Value& package : packages) {
    std::vector<manager::onec::testing::ZipEntry> files;
    if (const json::Value* given = package.find("files"); given != nullptr && given->isObject()) {
      for (const json::Member& file : given->asObject()) {
        files.push_back({file.key, json::defaultText(file.value)});
      }
    }
    const fs::path zip = folder / ("package-" + std::to_string(++number) + ".zip");
    manager::onec::testing::writeZip(zip, files);
    const std::string bytes = files::readFile(zip).value_or("");
    json::Value entry =
        package.find("entry") != nullptr ? *package.find("entry") : json::Value::object();
    const std::string path =
        std::string(fakedelivery::kExtensionFilesPath) + zip.filename().string();
    catalog.addFile(path, bytes, json::defaultText(entry.find("original_name")));
    entry.asObject().set("sha256", crypto::sha256Hex(bytes));
    entry.asObject().set("size", bytes.size());
    entry.asObject().set("download_url", path);
    entries.push_back(std::move(entry));
  }
  catalog.setEntries(std::move(entries));
}

// The store as the central service has it.
void describeStore(const json::Value* setup, fakecentral::ManagerApi& central) {
  if (setup == nullptr) return;
  if (const json::Value* bundle = setup->find("bundle")) {
    auto payload = json::decode<runtimecfg::BundlePayload>(*bundle);
    if (payload) {
      payload->central_url = central.url();
      central.replyToEverySync(
          {200, json::write(json::Value::object(
                    {{"ok", true}, {"bundle", central.signer().bundleJSON(*payload)}}))});
    }
  }
  central.devices().setDevices(arrayAt(*setup, "devices"));
  if (const json::Value* config = setup->find("config")) central.devices().setConfig(*config);
  for (const json::Value& component : arrayAt(*setup, "components")) {
    central.components().publish(
        json::defaultText(component.find("key")), json::defaultText(component.find("label")),
        json::defaultText(component.find("version")), json::defaultText(component.find("content")));
  }
}

// The terminals attached over USB; gives the adb program to configure.
std::string attachTerminals(const json::Value* adb) {
  if (adb == nullptr) return "";
  const fakeadb::FakeAdb fake(json::defaultText(adb->find("folder")),
                              json::defaultText(adb->find("program")));
  for (const json::Value& device : arrayAt(*adb, "devices")) {
    const fakeadb::Device attached = fake.addDevice(json::defaultText(device.find("serial")),
                                                    json::defaultText(device.find("model")));
    std::string table;
    for (const json::Value& line : arrayAt(device, "packages"))
      table += json::defaultText(line) + "\n";
    (void)files::writeFileAtomic(attached.folder() / "packages", table, 0644);
    if (const json::Value* secure = device.find("secure");
        secure != nullptr && secure->isObject()) {
      for (const json::Member& setting : secure->asObject()) {
        attached.putSetting("secure", setting.key, json::defaultText(setting.value));
      }
    }
    std::vector<std::pair<std::string, std::string>> addresses;
    for (const json::Value& address : arrayAt(device, "addresses")) {
      const json::Array& pair = address.isArray() ? address.asArray() : json::Array{};
      if (pair.size() == 2)
        addresses.emplace_back(json::defaultText(pair[0]), json::defaultText(pair[1]));
    }
    if (!addresses.empty()) attached.setAddresses(addresses);
  }
  return fake.program().string();
}

// The docked MK500 with its files; the settings by which the stand-in library finds it.
json::Value dockTerminal(const json::Value* mk500,
                         std::optional<testing::mk500::SimulatedTerminal>& terminal) {
  if (mk500 == nullptr) return nullptr;
  terminal.emplace();
  if (const json::Value* given = mk500->find("files"); given != nullptr && given->isObject()) {
    for (const json::Member& file : given->asObject()) {
      terminal->put(file.key, json::defaultText(file.value));
    }
  }
  json::Value settings = json::Value::object();
  for (const char* name : {testing::mk500::kTerminalSetting, testing::mk500::kScriptSetting}) {
    settings.asObject().set(name, std::string(std::getenv(name)));
  }
  return settings;
}

int run(const fs::path& setupPath) {
  const std::string text = files::readFile(setupPath).value_or("");
  auto setup = json::parse(text);
  if (!setup || !setup->isObject()) {
    std::fprintf(stderr, "page-fakes: no setup in %s\n", setupPath.c_str());
    return 2;
  }
  auto delivery = fakedelivery::Service::start();
  auto central = fakecentral::ManagerApi::start();
  if (!delivery || !central) {
    std::fprintf(stderr, "page-fakes: a service did not start\n");
    return 1;
  }
  fakedelivery::ExtensionCatalog catalog(**delivery);
  const json::Array& packages = arrayAt(*setup, "packages");
  offerPackages(packages, setupPath.parent_path(), catalog);

  const json::Value* pairingSetup = setup->find("pairing");
  fakedelivery::PairingOptions pairingOptions;
  if (pairingSetup != nullptr && pairingSetup->find("code") != nullptr) {
    pairingOptions.code = json::defaultText(pairingSetup->find("code"));
  }
  fakedelivery::PairingEndpoints pairing(**delivery, pairingOptions);
  if (pairingSetup != nullptr && pairingSetup->find("store") != nullptr) {
    json::Object store = pairingSetup->find("store")->asObject();
    if (!packages.empty() && store.find("extensions_url") == nullptr) {
      store.set("extensions_url",
                (*delivery)->url() + std::string(fakedelivery::kExtensionCatalogPath));
    }
    pairing.setStore(std::move(store));
  }
  describeStore(setup->find("central"), **central);
  const std::string adb = attachTerminals(setup->find("adb"));
  std::optional<testing::mk500::SimulatedTerminal> terminal;
  json::Value mk500 = dockTerminal(setup->find("mk500"), terminal);

  std::cout << json::write(json::Value::object({{"delivery", (*delivery)->url()},
                                                {"central", (*central)->url()},
                                                {"adb", adb},
                                                {"mk500", std::move(mk500)}}))
            << std::endl;
  // Serves until the test's end closes standard input.
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

}  // namespace
}  // namespace scanlume

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scanlume-page-fakes <setup.json>\n");
    return 2;
  }
  return scanlume::run(argv[1]);
}
