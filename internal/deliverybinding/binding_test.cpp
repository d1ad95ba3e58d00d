/*
 * Tests the binding file from both ends: what BindingFile stores and loads, and what each view
 * makes of the same bytes. The fixture gives every test its own temporary folder and a fixed base
 * URL, so a filled-in address is easy to tell from a stored one. Some tests save through
 * BindingFile, others store raw JSON to produce content that save would not write. The last test
 * covers the integration parameters, which pass between programs as JSON without a file.
 */
#include "internal/deliverybinding/binding.h"

#include <gtest/gtest.h>

#include "internal/deliverybinding/integration.h"
#include "internal/deliverybinding/views.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "testing/support/temp_dir.h"

namespace scanlume::deliverybinding {
namespace {

struct BindingFileTest : ::testing::Test {
  testsupport::TempDir dir;
  // Members are initialised in the order declared: `folder` needs `dir`, and `file` needs
  // `folder`. The folder does not exist yet, so save has to create it.
  std::filesystem::path folder = dir.path() / "Scanlume Connector";
  BindingFile file{folder, [] { return std::string("https://delivery.test"); }};

  // Writes the bytes as given, bypassing encodeBinding. A failed ASSERT here leaves only this
  // helper; the calling test goes on.
  void store(std::string_view bytes) {
    ASSERT_TRUE(files::ensureDir(folder, 0755));
    ASSERT_TRUE(files::writeFileAtomic(file.path(), bytes, 0600));
  }
};

TEST_F(BindingFileTest, ReadsWhatIsStoredAndFillsOnlyABlankServerURL) {
  struct Case {
    std::string bytes;  // empty: no file
    std::string serverURL;
    std::string token;
    std::string error;
  };
  // The rows cover no file, a stored address kept with its trailing slash, a blank address
  // replaced, and three kinds of damage: a number stored as a string, JSON that is no object, and
  // text that is no JSON. The token " t " comes back with its blanks, because load does not trim.
  const Case cases[] = {
      {"", "https://delivery.test", "", ""},
      {R"({"installation_token":" t ","server_url":"http://d/"})", "http://d/", " t ", ""},
      {R"({"installation_token":"t","server_url":"  "})", "https://delivery.test", "t", ""},
      {R"({"store_id":"42"})", "https://delivery.test", "", std::string(kDamagedBindingError)},
      {"[]", "https://delivery.test", "", std::string(kDamagedBindingError)},
      {"{", "https://delivery.test", "", std::string(kDamagedBindingError)},
  };
  for (const Case& c : cases) {
    // Clears the previous row's file, so that a row with empty bytes really runs without one.
    std::filesystem::remove(file.path());
    if (!c.bytes.empty()) store(c.bytes);
    const DeliveryBinding binding = file.load();
    EXPECT_EQ(binding.server_url, c.serverURL) << c.bytes;
    EXPECT_EQ(binding.installation_token, c.token) << c.bytes;
    EXPECT_EQ(binding.error, c.error) << c.bytes;
    // No row has a token made only of blanks, so being paired here is the same as having a
    // non-empty token.
    EXPECT_EQ(binding.paired(), !c.token.empty()) << c.bytes;
  }
}

TEST_F(BindingFileTest, SavesWithTheFoldersAndFilesModesAndRemovesOnce) {
  DeliveryBinding binding;
  binding.installation_token = "secret";
  ASSERT_TRUE(file.save(binding));
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0755));
  EXPECT_EQ(std::filesystem::status(file.path()).permissions(), std::filesystem::perms(0600));
  // The address was blank when saved, so this is the base URL.
  EXPECT_EQ(file.load().server_url, "https://delivery.test");
  EXPECT_EQ(files::readFile(file.path()).value().back(), '\n');

  ASSERT_TRUE(file.remove());
  EXPECT_FALSE(std::filesystem::exists(file.path()));
  // The file is already gone, and that still counts as success.
  EXPECT_TRUE(file.remove());
}

// The desktop manager writes the file; the connector and the manager core's relay, the core's
// extension catalog and status, and the manager's 1C installer each read their view of it.
TEST_F(BindingFileTest, WhatTheManagerSavesIsWhatEveryReaderReads) {
  // Several values are given surrounding blanks on purpose: the file must keep them, and the
  // readers must trim them. Some optional keys stay unset to show that they are left out.
  DeliveryBinding binding;
  binding.active = true;
  binding.store_id = 42;
  binding.store_name = " Склад ";
  binding.store_code = "S-1";
  binding.server_url = " https://delivery.test/ ";
  binding.installation_id = " inst ";
  binding.installation_token = " tok ";
  binding.hostname = "till-1";
  binding.manager_version = "2.0.0";
  binding.last_seen_at = 1700000000;
  binding.configuration_type = "retail";
  binding.extensions_url = " https://delivery.test/ext ";
  binding.extension_modules = {"a", "b"};
  binding.integration_bootstrap_at = 1700000001;
  ASSERT_TRUE(file.save(binding));

  // Compared byte for byte, since key order, indentation and the final line end are all part of
  // the format. Empty optional keys such as connection_mode and error do not appear, while blanks
  // inside values are kept.
  EXPECT_EQ(files::readFile(file.path()).value(), R"({
  "active": true,
  "store_id": 42,
  "store_name": " Склад ",
  "store_code": "S-1",
  "server_url": " https://delivery.test/ ",
  "installation_id": " inst ",
  "installation_token": " tok ",
  "hostname": "till-1",
  "manager_version": "2.0.0",
  "last_seen_at": 1700000000,
  "configuration_type": "retail",
  "extensions_url": " https://delivery.test/ext ",
  "extension_modules": [
    "a",
    "b"
  ],
  "integration_bootstrap_at": 1700000001
}
)");

  const ServiceBinding service = loadServiceBinding(folder);
  EXPECT_TRUE(service.complete());
  EXPECT_EQ(service.store_id, 42);
  EXPECT_EQ(service.store_code, "S-1");
  EXPECT_EQ(service.server_url, "https://delivery.test");
  EXPECT_EQ(service.installation_id, "inst");
  EXPECT_EQ(service.installation_token, "tok");

  // Active because the token, the extensions address and the configuration type are all non-blank.
  const ActiveBinding extensions = activeDeliveryExtensions(folder);
  EXPECT_TRUE(extensions.active);
  EXPECT_EQ(extensions.binding.extension_modules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(extensions.binding.configuration_type, "retail");

  EXPECT_EQ(boundStoreName(folder), "Склад");
  // Only trimmed; the catalog address does not go through the slash removal that the service
  // address gets.
  EXPECT_EQ(catalogAddress(folder), "https://delivery.test/ext");
  // Trimming happens in the views alone, so the manager still loads the name as it was typed.
  EXPECT_EQ(file.load().store_name, " Склад ");

  // A blank record keeps only the keys that are always written, with the base URL in force.
  ASSERT_TRUE(file.save(DeliveryBinding{}));
  EXPECT_EQ(files::readFile(file.path()).value(), R"({
  "active": false,
  "store_id": 0,
  "store_name": "",
  "store_code": "",
  "server_url": "https://delivery.test",
  "installation_id": "",
  "installation_token": "",
  "hostname": "",
  "manager_version": "",
  "last_seen_at": 0
}
)");
  // The address is filled in, yet the binding is neither active nor has a token, so it is not
  // complete.
  EXPECT_FALSE(loadServiceBinding(folder).complete());
  EXPECT_FALSE(activeDeliveryExtensions(folder).active);
  EXPECT_EQ(boundStoreName(folder), "");
  EXPECT_EQ(catalogAddress(folder), "");
}

// Each reader fails only on the keys it reads, so a damaged key of another reader spoils
// nothing.
TEST_F(BindingFileTest, AViewIgnoresKeysItDoesNotRead) {
  // Here store_id has the wrong type. Only the service view and the full binding read that key, so
  // those two fail, and the extension, store name and catalog views still work.
  store(R"({"active":true,"installation_token":"t","server_url":"https://d","store_name":"S",)"
        R"("extensions_url":"https://d/x","configuration_type":"c","store_id":"x"})");
  EXPECT_FALSE(loadServiceBinding(folder).complete());
  EXPECT_TRUE(activeDeliveryExtensions(folder).active);
  EXPECT_EQ(boundStoreName(folder), "S");
  EXPECT_EQ(catalogAddress(folder), "https://d/x");
  EXPECT_EQ(file.load().error, kDamagedBindingError);

  // Now extension_modules is a string instead of a list. The extension view reads it and comes
  // back inactive; the service view does not know the key and stays complete.
  store(R"({"active":true,"installation_token":"t","server_url":"https://d","store_name":"S",)"
        R"("extensions_url":"https://d/x","configuration_type":"c","extension_modules":"m"})");
  EXPECT_TRUE(loadServiceBinding(folder).complete());
  EXPECT_FALSE(activeDeliveryExtensions(folder).active);
  EXPECT_EQ(boundStoreName(folder), "S");
  EXPECT_EQ(catalogAddress(folder), "https://d/x");
}

// The manager writes the parameters in this key order and the core reads them back whole.
TEST(IntegrationParametersTest, TheCoreReadsWhatTheManagerSends) {
  const IntegrationParameters sent{.server_url = "https://d",
                                   .store_code = "S",
                                   .integration_token = "t",
                                   .one_c_service_url = "http://1c/base",
                                   .one_c_http_username = "u",
                                   .one_c_http_password = "p",
                                   .manager_installation_id = "i",
                                   .manager_version = "v"};
  const std::string body = json::write(json::encode(sent));
  // The expected text fixes both the key names and their order, without indentation.
  EXPECT_EQ(body,
            R"({"server_url":"https://d","store_code":"S","integration_token":"t",)"
            R"("one_c_service_url":"http://1c/base","one_c_http_username":"u",)"
            R"("one_c_http_password":"p","manager_installation_id":"i","manager_version":"v"})");
  auto received = decodeView<IntegrationParameters>(body);
  ASSERT_TRUE(received);
  // Encoding the decoded record again compares every field at once: a value lost on reading would
  // change the text.
  EXPECT_EQ(json::write(json::encode(*received)), body);
}

}  // namespace
}  // namespace scanlume::deliverybinding
