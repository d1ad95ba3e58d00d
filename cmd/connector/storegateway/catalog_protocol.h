#pragma once

// How one catalog job reaches the cloud delivery service: the photos first, each looked up by
// its hash and uploaded only when the service lacks it; then a full job as a paged snapshot
// (start, pages, finish) or a delta job as one request.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/connector/storegateway/catalog_jobs.h"
#include "cmd/connector/storegateway/delivery.h"
#include "internal/errors/error.h"

namespace scanlume::storegateway {

// The job's source (or "onec") and, when given, ":" and its configuration.
std::string serverSourceKey(const ServerCatalogJob& job);
// "mgr-" and the SHA-256 of the job's source, configuration, revisions and creation time: the
// same job always yields the same id.
std::string serverSessionID(const ServerCatalogJob& job);

class CatalogSender {
 public:
  // Images are read from the DataHub image store of the data folder. Every request lies within
  // the context: its stop ends the request under way and its deadline bounds the whole upload.
  CatalogSender(std::filesystem::path dataDir, ServiceBinding binding,
                httpclient::CallContext context = {})
      : dataDir_(std::move(dataDir)), binding_(std::move(binding)), context_(std::move(context)) {}

  // The images first (a failure there ends the upload before any catalog request), then the
  // items, walked once as they are sent: a snapshot holds one page of them at a time.
  Result<void> uploadFullSnapshot(const QueuedJob& job);
  Result<void> uploadDelta(const QueuedJob& job);

 private:
  // Which of the images the service holds, each looked up (and uploaded when missing) once;
  // the first error ends the check. Images without a local file are not held.
  using HeldImages = std::unordered_map<std::string, bool>;
  Result<HeldImages> checkImages(const std::vector<std::string>& hashes);
  // Whether the service holds the image now.
  Result<bool> ensureServerImage(const std::string& hash);
  DeliveryReply imageRequest(std::string method, const std::string& hash, std::string bytes);
  // POSTs the value; the reply's body when the status is 2xx.
  Result<std::string> post(std::string_view path, const json::Value& body);

  std::filesystem::path dataDir_;
  ServiceBinding binding_;
  httpclient::CallContext context_;
};

}  // namespace scanlume::storegateway
