/*
 * Puts one loopback HTTP peer in front of the fake central service and routes its calls to the
 * source, the devices, the component catalog or the two scripted routes, runtime sync and command
 * result. Both scripted routes pass through Impl::serve, which records the call and picks its
 * reply under one mutex, wakes waiting tests, then answers with the mutex released. Test threads
 * queue replies and copy out recorded calls under that same mutex. The signer stands apart from
 * the routes: tests use it to build the signed bundles they place in reply bodies.
 */
#include "internal/sync/mutex.h"
#include "testing/fakecentral/manager_api.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>

#include "internal/crypto/crypto.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/runtimecfg/bundle.h"
#include "testing/fakecentral/held_reply.h"

namespace scanlume::fakecentral {

struct BundleSigner::Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
};

// Generates a fresh key pair for each signer, so signatures from two instances do not verify under
// each other's key. A constructor has no result to return, so a failure in OpenSSL ends the
// process.
BundleSigner::BundleSigner() : key_(std::make_unique<Key>()) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &made) != 1) {
    std::abort();
  }
  // The key made by OpenSSL belongs to the caller, and from here key_ frees it.
  key_->pkey.reset(made);
}

BundleSigner::~BundleSigner() = default;

std::string BundleSigner::publicKey() const {
  // A raw Ed25519 public key is exactly 32 bytes, which base64 turns into 44 characters.
  std::string raw(32, '\0');
  size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key_->pkey.get(), reinterpret_cast<unsigned char*>(raw.data()),
                              &size);
  return crypto::base64Encode(raw);
}

std::string BundleSigner::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t size = signature.size();
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
  // through the one-shot EVP_DigestSign; OpenSSL has no update-and-final form for it.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    std::abort();
  }
  return crypto::base64Encode(signature);
}

runtimecfg::SignedBundle BundleSigner::bundle(const runtimecfg::BundlePayload& payload) const {
  runtimecfg::SignedBundle signed_;
  signed_.payload = payload;
  signed_.algorithm = "Ed25519";
  signed_.public_key = publicKey();
  // The signature covers only the payload's canonical JSON, not the algorithm or public_key
  // fields. A payload is expected to have a canonical form, since value() is taken unchecked.
  signed_.signature = sign(runtimecfg::CanonicalJSON(payload).value());
  return signed_;
}

json::Value BundleSigner::bundleJSON(const runtimecfg::BundlePayload& payload) const {
  return json::encode(bundle(payload));
}

namespace {

// One route: its script of replies and the calls it received.
struct Route {
  std::deque<Reply> script;
  // Answers calls once the script is empty; it is copied and never used up.
  Reply standing{};
  std::vector<Received> received;
};

}  // namespace

struct ManagerApi::Impl {
  // Members are initialized in declaration order, so source copies the identity before devices
  // moves it away. Declaring devices first would leave source with a moved-from identity.
  explicit Impl(ManagerIdentity store) : source(store), devices(std::move(store)) {}

  BundleSigner signer;
  ManagerSource source;
  ManagerDevices devices;
  ComponentCatalog components;
  mutable sync::Mutex mu;
  mutable std::condition_variable arrived;
  Route sync GUARDED_BY(mu);
  Route result GUARDED_BY(mu);

  enum class Which { sync, result };
  Route& routeOf(Which which) REQUIRES(mu) { return which == Which::sync ? sync : result; }
  const Route& routeOf(Which which) const REQUIRES(mu) {
    return which == Which::sync ? sync : result;
  }
  // Declared last and so destroyed first, before the state its handlers use.
  httpserver::testing::Peer peer;

  void serve(Which which, httpserver::Request& request, httpserver::ResponseWriter& w) {
    Received call;
    call.authorization = request.headers.get("Authorization");
    call.contentType = request.headers.get("Content-Type");
    // Reads up to 64 MiB (64 << 20 bytes). A failed read is still recorded as a call, with an
    // empty body.
    call.body = request.readAll(64 << 20).value_or("");
    if (auto parsed = json::parse(call.body)) call.json = std::move(*parsed);
    Reply reply;
    {
      sync::Lock lock(mu);
      Route& route = routeOf(which);
      // Recording and choosing the reply share one locked section, so the order of received calls
      // matches the order in which scripted replies are handed out, even with concurrent callers.
      route.received.push_back(std::move(call));
      if (route.script.empty()) {
        reply = route.standing;
      } else {
        reply = std::move(route.script.front());
        route.script.pop_front();
      }
    }
    // Comes before the hold, so a test can wait for a call to arrive, look at it and only then
    // release its reply.
    arrived.notify_all();
    // Waits without the mutex, so other calls and the test's accessors go on meanwhile. Nothing is
    // written when the caller has left; running into the time limit counts as a release and the
    // reply is sent.
    if (reply.hold.valid() && !holdUntilReleased(request, reply.hold)) return;
    // A location turns the reply into a redirect with the given status, and the scripted body is
    // not used.
    if (!reply.location.empty())
      return httpserver::redirect(request, w, reply.location, reply.status);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(reply.status);
    w.write(reply.body);
  }

  // Counts all calls since the start, not new ones: after two syncs, waiting for 2 returns at once
  // and the next one needs 3. The wait gives up the mutex while it sleeps, so serve can record;
  // false means the time ran out.
  bool waitFor(Which which, std::size_t count, std::chrono::milliseconds wait) const {
    sync::Lock lock(mu);
    return arrived.wait_for(lock.native(), wait, [&]() REQUIRES(mu) {
      return routeOf(which).received.size() >= count;
    });
  }
};

Result<std::unique_ptr<ManagerApi>> ManagerApi::start(ManagerIdentity store) {
  auto impl = std::make_unique<Impl>(std::move(store));
  // The handlers keep this raw pointer. It stays valid when the unique_ptr moves into the
  // ManagerApi, because the Impl itself does not move.
  Impl* self = impl.get();
  self->peer.handle(std::string(kManagerSourcePath),
                    [self](httpserver::Request& request, httpserver::ResponseWriter& w) {
                      self->source.serve(request, w);
                    });
  // The source path also begins with this prefix but has its own handler above.
  self->peer.handle(std::string(kManagerDevicesPrefix),
                    [self](httpserver::Request& request, httpserver::ResponseWriter& w) {
                      self->devices.serve(request, w);
                    });
  self->peer.handle(std::string(kComponentCatalogPath),
                    [self](httpserver::Request& request, httpserver::ResponseWriter& w) {
                      self->components.serveCatalog(request, w);
                    });
  self->peer.handle(std::string(kComponentFilesPath),
                    [self](httpserver::Request& request, httpserver::ResponseWriter& w) {
                      self->components.serveFile(request, w);
                    });
  self->peer.handle("/api/manager/runtime-sync",
                    [self](httpserver::Request& request, httpserver::ResponseWriter& w) {
                      self->serve(Impl::Which::sync, request, w);
                    });
  self->peer.handle("/api/manager/command-result",
                    [self](httpserver::Request& request, httpserver::ResponseWriter& w) {
                      self->serve(Impl::Which::result, request, w);
                    });
  // Started after every route is registered, so no call can meet a half-built table.
  self->peer.start();
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<ManagerApi>(new ManagerApi(std::move(impl)));
}

ManagerApi::ManagerApi(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ManagerApi::~ManagerApi() {
  // Stops the peer while the Impl its handlers point to is still whole.
  impl_->peer.stop();
}

std::string ManagerApi::url() const {
  return impl_->peer.url();
}

ManagerDevices& ManagerApi::devices() {
  return impl_->devices;
}

ComponentCatalog& ManagerApi::components() {
  return impl_->components;
}

const BundleSigner& ManagerApi::signer() const {
  return impl_->signer;
}

ManagerSource& ManagerApi::source() {
  return impl_->source;
}

void ManagerApi::replyToSync(Reply reply) {
  sync::Lock lock(impl_->mu);
  impl_->sync.script.push_back(std::move(reply));
}

void ManagerApi::replyToEverySync(Reply reply) {
  // Replaces the previous standing reply; replies still in the script go first.
  sync::Lock lock(impl_->mu);
  impl_->sync.standing = std::move(reply);
}

void ManagerApi::replyToResult(Reply reply) {
  sync::Lock lock(impl_->mu);
  impl_->result.script.push_back(std::move(reply));
}

std::vector<Received> ManagerApi::syncs() const {
  sync::Lock lock(impl_->mu);
  return impl_->sync.received;
}

std::vector<Received> ManagerApi::results() const {
  sync::Lock lock(impl_->mu);
  return impl_->result.received;
}

bool ManagerApi::waitForSyncs(std::size_t count, std::chrono::milliseconds wait) const {
  return impl_->waitFor(Impl::Which::sync, count, wait);
}

bool ManagerApi::waitForResults(std::size_t count, std::chrono::milliseconds wait) const {
  return impl_->waitFor(Impl::Which::result, count, wait);
}

}  // namespace scanlume::fakecentral
