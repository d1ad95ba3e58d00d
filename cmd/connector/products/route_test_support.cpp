/*
 * Gives the product route tests a connector in small: a device registry with one known terminal, a
 * fake 1C service and, when a test asks for them, a hub catalog, a sync worker and a config file.
 * A test first picks these parts, then calls start(), which ties them to the routes and opens a
 * real HTTP server. After that, request() goes over the network, while getOn() calls the router
 * directly. The configuration is shared with the server's threads and guarded by configMu_.
 */
#include "cmd/connector/products/route_test_support.h"

#include "cmd/connector/terminals/test_support.h"
#include "internal/crypto/crypto.h"
#include "internal/sync/mutex.h"

namespace scanlume::products::testing {

// An empty price, second price or stock leaves its found flag unset, which is how a test asks for
// an item without that value; "0" would count as found. The image hash is computed from the id
// alone, so a test can work it out again.
api2::Product hubItem(std::string id, std::string barcode, std::string price, std::string second,
                      std::string stock, bool photo) {
  api2::Product product;
  product.external_id = id;
  product.name = "Товар " + id;
  product.base_unit = "шт";
  product.revision = 1;
  if (photo) {
    product.images.push_back(
        api2::Image{"img-" + id, crypto::sha256Hex(id), "image/jpeg", "jpg", 100, 100, 1, 0});
  }
  // The variants are optional: emplace creates the empty list and emplace_back its only entry. The
  // reference stays valid because nothing more is added.
  api2::Variant& variant = product.variants.emplace().emplace_back();
  variant.barcodes = std::vector<std::string>{std::move(barcode)};
  variant.unit = "шт";
  if (!price.empty()) {
    variant.price_found = true;
    variant.retail_price = {std::move(price)};
  }
  if (!second.empty()) {
    variant.second_price_found = true;
    variant.second_price = {std::move(second)};
  }
  if (!stock.empty()) {
    variant.stock_found = true;
    variant.stock = {std::move(stock)};
  }
  return product;
}

void RouteTest::SetUp() {
  devices_ = std::make_unique<terminals::DeviceRegistry>(dir_.path() / "devices.json", clock_,
                                                         &changes_);
  {
    // The block limits how long the registry lock is held: saveDevices needs it, and it has to be
    // gone before a route asks the registry about a terminal.
    terminals::DeviceRecord terminal;
    terminal.token = std::string(kToken);
    terminal.device_id = "cc600-1";
    terminal.device_type = "cc600";
    auto held = devices_->lock();
    ASSERT_TRUE(terminals::saveDevices(held, {terminal}));
  }
  auto service = fake1c::Service::start();
  ASSERT_TRUE(service) << service.error().message;
  service_ = std::move(*service);
  fake1c::serveProducts(*service_, products_);

  // The service has to be running first, since its URL is known only then.
  config_.source_connection_mode = "ws";
  config_.ws_base_url = service_->url();
}

// The handlers keep raw pointers to members and call back through this, so the server has to go
// before the fixture's members are destroyed.
void RouteTest::TearDown() {
  server_.reset();
}

// An error leaves the last good config_ in place and only covers it for the routes; a later good
// value clears the error. Calls after start() take effect too, because the routes' loader reads
// both under the same lock.
void RouteTest::setConfig(Result<runtimecfg::RuntimeConfig> config) {
  sync::Lock lock(configMu_);
  if (config) {
    config_ = std::move(*config);
    configError_.reset();
  } else {
    configError_ = config.error();
  }
}

// Saves config_ as it is now, so change it before this call. start() then hands over the store and
// sets no loader, which means that a later setConfig does not reach the routes.
void RouteTest::useConfigFile() {
  configStore_ = std::make_unique<runtimecfg::ConfigStore>(dir_.path(), clock_);
  sync::Lock lock(configMu_);
  ASSERT_TRUE(configStore_->save(config_));
}

// The items are applied as a single page and the snapshot is finalized before it is activated. A
// failed ASSERT leaves only this function, so the calling test goes on unless it checks for fatal
// failures.
void RouteTest::openHub(const std::vector<api2::Product>& items) {
  storegateway::HubOptions options;
  options.loadConfig = [] {
    return Result<runtimecfg::RuntimeConfig>(runtimecfg::RuntimeConfig{});
  };
  auto hub = storegateway::openHub(dir_.path(), options);
  ASSERT_TRUE(hub) << hub.error().message;
  hub_ = std::move(*hub);
  auto snapshot = hub_.catalog()->BeginSnapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  ASSERT_TRUE((*snapshot)->ApplyPage(items));
  ASSERT_TRUE((*snapshot)->Finalize("hub", "onec", "retail", 1, 1, "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(hub_.catalog()->ActivateSnapshot(snapshot->get()));
}

// Needs openHub first, because the source profile is kept in the hub's store.
void RouteTest::setGatewayActive(bool active) {
  ASSERT_TRUE(hub_.store());
  auto set =
      hub_.store()->SetSourceProfile("onec", active ? "store_gateway" : "legacy_http", "retail",
                                     "client-1", "", active ? "paired" : "legacy", 0, 0, 0);
  ASSERT_TRUE(set) << set.error().message;
}

// Call it before start(), which takes the worker's pointer once. The catalog is set before the
// single run, so that run already finds the items, and the Ready check stops a test from going on
// with an unfilled catalog.
void RouteTest::startWorker(const std::vector<api2::Product>& items) {
  service_->setCatalog(items);
  catalogsync::WorkerOptions options;
  options.loadConfig = [this] {
    sync::Lock lock(configMu_);
    return Result<runtimecfg::RuntimeConfig>(config_);
  };
  auto worker = catalogsync::Worker::NewWorker(
      (dir_.path() / "HTTP_DB" / "catalog.sqlite3").string(), std::move(options));
  ASSERT_TRUE(worker) << worker.error().message;
  worker_ = std::move(*worker);
  worker_->runOnce();
  ASSERT_TRUE(worker_->Ready()) << json::write(worker_->Status());
}

void RouteTest::start() {
  ProductContext context;
  context.devices = devices_.get();
  context.changes = &changes_;
  context.config = configStore_.get();
  if (!configStore_) {
    context.loadConfig = [this]() -> Result<runtimecfg::RuntimeConfig> {
      sync::Lock lock(configMu_);
      if (configError_) return fail(*configError_);
      return config_;
    };
  }
  // The hub is reached through functions that look at hub_ on each call, so its state is not fixed
  // at start() as the worker's pointer is.
  context.hubStore = [this] { return hub_.store(); };
  context.hubCatalog = [this] { return hub_.catalog(); };
  context.hubUnavailable = [this] { return hubUnavailable_; };
  context.syncWorker = worker_.get();
  context.gatewayStats = &gatewayStats_;
  registerProductRoutes(router_, std::move(context));
  // As the connector serves them: found products on the I/O thread, the rest moved to a worker.
  auto server = httpserver::Server::listen({.tryOnIoThread = true}, router_.handler());
  ASSERT_TRUE(server) << server.error().message;
  server_ = std::move(*server);
  server_->start();
}

std::string RouteTest::url(const std::string& target) const {
  return "http://" + server_->address() + target;
}

std::uint16_t RouteTest::port() const {
  return server_->port();
}

// An empty token sends no Authorization header at all. If no response arrives, the status is 0 and
// the body holds the error message.
Reply RouteTest::request(const std::string& method, const std::string& target,
                         std::string_view token) {
  httpclient::Client client;
  httpclient::Request request;
  request.method = method;
  request.url = url(target);
  if (!token.empty()) request.headers.set("Authorization", "Bearer " + std::string(token));
  auto response = client.send(request);
  if (!response) return Reply{0, "", response.error().message};
  return Reply{response->status, response->headers.get("Content-Type"), response->body};
}

// Runs the handler on the calling thread without a socket, so the remote address is filled in by
// hand; the routes still have to be registered by start(). With ioThread set, a handler may
// decline and ask for a worker. That shows as an empty Reply with status 0, and nothing may have
// been written by then.
Reply RouteTest::getOn(const std::string& target, bool ioThread) {
  httpserver::Request request("GET", target);
  request.headers.set("Authorization", "Bearer " + std::string(kToken));
  request.remoteAddress = "127.0.0.1:40000";
  if (ioThread) request.startOnIoThread();
  terminals::testing::RecordingWriter kept;
  router_.handler()(request, kept);
  if (request.movedToWorker()) {
    EXPECT_EQ(kept.status(), 0) << "written before it moved";
    return Reply{};
  }
  return Reply{kept.status(), kept.headers.get("Content-Type"), kept.body};
}

std::string lineValue(const std::string& lines, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past it and the
    // loop stops.
    if (end == std::string::npos) end = lines.size();
    std::string_view line(lines.data() + start, end - start);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    start = end + 1;
  }
  return "<none>";
}

}  // namespace scanlume::products::testing
