#pragma once

// The pairing routes on a loopback listener over a temporary data folder, with the real manager
// core started on that folder and the fake delivery service, which also stands in for the
// store's 1C HTTP publication beneath /onec.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/clock/manual_clock.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "manager/delivery/pairing.h"
#include "testing/fakedelivery/pairing.h"
#include "testing/fakedelivery/service.h"
#include "testing/fakedelivery/source.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::testing {

inline constexpr std::string_view kOneCBootstrapPath =
    "/onec/hs/zizozudoderovo/integration-bootstrap";

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A store whose answers carry 1C integration parameters that the core can push.
  json::Object store() const;
  // The binding's installation token as the fake service issues it.
  std::string token() const { return delivery->options().token; }

  httpserver::testing::RawResponse send(std::string_view method, std::string_view target,
                                        std::string_view body = {});
  httpserver::testing::RawResponse activate(std::string_view code = "12345678");
  httpserver::testing::RawResponse status() { return send("GET", "/api/delivery/status"); }
  httpserver::testing::RawResponse disconnect() { return send("POST", "/api/delivery/disconnect"); }
  // The file's bytes; empty when there is none.
  std::string bindingBytes() const;
  std::filesystem::path bindingPath() const {
    return folder.root / deliverybinding::kDeliveryBindingFile;
  }
  std::string events() { return eventLog.tail(1 << 20); }
  json::Value coreGet(std::string_view path);

  testsupport::TempDir dir;
  DataFolder folder{dir.path() / "Scanlume Connector"};
  std::unique_ptr<fakedelivery::Service> delivery;
  std::unique_ptr<fakedelivery::PairingEndpoints> pairing;
  std::shared_ptr<fakedelivery::SourceCopy> sourceCopy =
      std::make_shared<fakedelivery::SourceCopy>();
  std::unique_ptr<testsupport::ProgramUnderTest> coreProgram;
  clock::ManualClock clock;
  httpclient::Client http;
  EventLog eventLog{folder};
  std::unique_ptr<CoreClient> core;
  std::unique_ptr<DeliveryPairing> routes;
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
};

}  // namespace scanlume::manager::testing
