#pragma once

// The catalog upload to the cloud delivery service under test: products as the 1C side pushes
// them, upload jobs, the gateway with its own upload queue, and a disk that refuses job files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/connector/storegateway/catalog_protocol.h"
#include "cmd/connector/storegateway/catalog_uploader.h"
#include "cmd/connector/storegateway/delivery_test_support.h"
#include "cmd/connector/storegateway/images.h"
#include "internal/crypto/crypto.h"

namespace scanlume::storegateway::testing {

// Product n with a barcode, a retail price of 12.50 and the images of the hashes given.
inline api2::Product product(int n, std::vector<std::string> imageHashes = {}) {
  json::Array images;
  for (const std::string& hash : imageHashes) {
    images.push_back(
        json::Value::object({{"image_id", "img-" + hash.substr(0, 6)}, {"sha256", hash}}));
  }
  const json::Value value = json::Value::object(
      {{"external_id", "p" + std::to_string(n)},
       {"revision", 1},
       {"name", "Товар " + std::to_string(n)},
       {"images", json::Value(std::move(images))},
       {"variants", json::Value::array({json::Value::object(
                        {{"characteristic_id", ""},
                         {"barcodes", json::Value::array({"460" + std::to_string(n)})},
                         {"prices", json::Value::array({json::Value::object(
                                        {{"price_type_id", "retail"},
                                         {"value", json::parseNumber("12.50").value()}})})}})})}});
  return json::decode<api2::Product>(value).value();
}

inline std::vector<api2::Product> bareProducts(int count) {
  std::vector<api2::Product> items(count);
  for (int n = 0; n < count; ++n) items[n].external_id = "p" + std::to_string(n);
  return items;
}

inline ServerCatalogJob job(std::string mode, std::int64_t revision,
                            std::vector<api2::Product> items, std::string source = "onec",
                            std::string configuration = "retail23") {
  const std::int64_t snapshotRevision = mode == "full" ? 3 : 0;
  return {std::move(mode), std::move(source), std::move(configuration), snapshotRevision,
          revision,        std::move(items),  "2026-12-13T20:03:19.5Z"};
}

// The gateway with the service beside it, and what the uploads read from the data folder.
class CatalogUploadTest : public DeliveryTest {
 protected:
  // An image in the DataHub image store; its hash.
  std::string storeImage(const std::string& bytes) {
    const std::string hash = crypto::sha256Hex(bytes);
    const auto path = imagePath(server.dir.path(), hash);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return hash;
  }
  CatalogSender sender() {
    return CatalogSender(server.dir.path(), deliverybinding::loadServiceBinding(server.dir.path()));
  }
  std::vector<std::size_t> pageSizes() {
    std::vector<std::size_t> sizes;
    for (const auto& call : delivery->calls(std::string(fakedelivery::kSnapshotPagePath)))
      sizes.push_back(call.json.find("items")->asArray().size());
    return sizes;
  }
};

// The same with an upload queue of its own over the gateway's DataHub.
class UploadQueueTest : public CatalogUploadTest {
 protected:
  managerstore::ServerCatalogStatus status() { return server.store().ServerCatalogStatus(); }
  std::size_t jobFiles() { return listOutboxJobs(server.dir.path()).size(); }

  CatalogUploader uploader{
      {.dataDir = server.dir.path(),
       .clock = &server.clock,
       .hub = &server.hub(),
       .loadConfig = [this] { return Result<runtimecfg::RuntimeConfig>(server.config); }}};
};

// A ready catalog of `count` products at revision `revision`, pushed by the 1C side.
inline void pushCatalog(GatewayServer& server, const std::string& token, int count, int revision) {
  auto post = [&](const std::string& path, const json::Value& body) {
    return server.as(token, {"POST", path, json::write(body)});
  };
  auto started =
      post("catalog/snapshot/start",
           json::Value::object({{"snapshot_revision", 2}, {"current_revision", revision}}));
  ASSERT_EQ(started.status, 200) << started.body;
  json::Array items;
  for (int n = 0; n < count; ++n) items.push_back(json::encode(product(n)));
  const json::Value session = started["session_id"];
  ASSERT_EQ(post("catalog/snapshot/page",
                 json::Value::object({{"session_id", session}, {"items", json::Value(items)}}))
                .status,
            200);
  ASSERT_EQ(post("catalog/snapshot/finish", json::Value::object({{"session_id", session}})).status,
            200);
}

// Makes the job files of `dataDir` impossible to write (a file stands where their folder goes),
// as a disk with no room left for them does.
inline void refuseJobFiles(const std::filesystem::path& dataDir) {
  const auto outbox = serverCatalogOutboxDir(dataDir);
  std::filesystem::remove_all(outbox);
  std::ofstream(outbox) << "no room for a job";
}

inline void allowJobFiles(const std::filesystem::path& dataDir) {
  std::filesystem::remove(serverCatalogOutboxDir(dataDir));
}

}  // namespace scanlume::storegateway::testing
