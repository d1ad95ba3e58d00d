#include "cmd/manager-core/front/core.h"

#include <chrono>

#include "internal/platform/processes.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

namespace fs = std::filesystem;

fs::path normalFolder(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  // "/data/" and "/data" name one folder.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

// The connector of this installation: the process whose data folder (its
// SCANLUME_CONNECTOR_DATA, else the default folder) is ours. Other installations on the same
// computer keep their connectors.
void endConnectorOf(const fs::path& dataDir) {
  const fs::path ours = normalFolder(dataDir);
  platform::endProcesses(
      "scanlume-connector", "SCANLUME_CONNECTOR_DATA", [&](std::optional<std::string_view> value) {
        const std::string_view set = value ? text::trim(*value) : "";
        const fs::path theirs = set.empty() ? runtimecfg::DefaultDataDir() : fs::path(set);
        return normalFolder(theirs) == ours;
      });
}

}  // namespace

Core::Core(CoreOptions options)
    : options_(std::move(options)),
      outbound_(httpclient::ClientOptions{.timeout = std::chrono::seconds(20)}),
      config_(options_.dataDir, outbound_, options_.connectorURL, *options_.clock) {
  if (!options_.restartConnector) {
    options_.restartConnector = [dataDir = options_.dataDir] { endConnectorOf(dataDir); };
  }
  registerExtensionTypes(fileTypes_);
}

void Core::restartConnector() {
  options_.restartConnector();
}

}  // namespace scanlume::managercore
