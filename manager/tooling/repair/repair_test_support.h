#pragma once

// A connected terminal with the repair tools around it: the package cache and the component
// catalog, and the manager core reached through the test's core client.

#include "manager/tooling/authorisation/terminal_test_support.h"
#include "manager/tooling/repair/agent_repair.h"

namespace scanlume::manager::testing {

class RepairToolsTest : public ConnectedTerminalTest {
 protected:
  PackageCache packages{DataFolder{dir.path()}};
  ComponentCatalogs catalogs{{http, coreClient, packages, clock}};
  ServiceCall coreCall = [this](std::string_view method, std::string_view path,
                                const json::Value* body) {
    return coreClient.request(method, path, body);
  };
  RepairContext tools{.auth = auth,
                      .core = coreCall,
                      .catalogs = catalogs,
                      .packages = packages,
                      .downloads = {http, coreClient, clock},
                      .deviceServerURL = [this] { return clients.connectorDeviceServerURL(); }};
};

}  // namespace scanlume::manager::testing
