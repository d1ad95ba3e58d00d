/*
 * Lets a test call the runtime routes as a client would and hand them bundles with genuine
 * signatures. RoutesServer starts a server over the caller's state and data folder; its call sends
 * one Call over a connection of its own and returns the raw response, which bodyOf turns into
 * JSON. Signer makes a key pair and signs a payload, such as the one from relayPayload, into a
 * bundle that names its own public key. Failures are reported as gtest expectations, so a helper
 * carries on and returns after one.
 */
#pragma once

// The runtime routes on a real listener over a fresh data folder, Ed25519 bundle signing, and a
// network namespace for callers that are not on loopback.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/connector/runtime/routes.h"
#include "internal/crypto/crypto.h"
#include "internal/httpserver/namespace_test_support.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/bundle.h"
#include "internal/runtimecfg/test_support.h"

namespace scanlume::runtime::testing {

using httpserver::testing::RawConnection;
using httpserver::testing::RawResponse;

// An Ed25519 key pair of a central service.
class Signer {
 public:
  // Makes a new key each time, so two Signers stand for two different central services. The
  // generated key passes to key_, which frees it; the context is needed only for the generation.
  Signer() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(context), 1);
    EXPECT_EQ(EVP_PKEY_keygen(context, &key), 1);
    EVP_PKEY_CTX_free(context);
    key_.reset(key);
  }

  // An Ed25519 public key is 32 raw bytes, which base64 turns into 44 characters. size goes in as
  // the room available and comes back as the length written.
  std::string publicKey() const {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                          &size),
              1);
    return crypto::base64Encode(raw);
  }

  // Returns the 64-byte signature in base64, 88 characters long. Ed25519 signatures are
  // deterministic, so the same key and message give the same text again.
  std::string sign(std::string_view message) const {
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; OpenSSL then accepts only the
    // one-shot EVP_DigestSign and not piecewise updates.
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    EVP_MD_CTX_free(context);
    return crypto::base64Encode(signature);
  }

  // A bundle over the payload, signed in its canonical form and naming this key.
  runtimecfg::SignedBundle bundle(runtimecfg::BundlePayload payload) const {
    // The trailing underscore is there because signed is a C++ keyword.
    runtimecfg::SignedBundle signed_;
    signed_.payload = std::move(payload);
    signed_.algorithm = "Ed25519";
    signed_.public_key = publicKey();
    // Signs the payload inside the result, since the parameter has already been moved from. The
    // signature covers the payload alone, not the algorithm or the key beside it, so changing the
    // payload afterwards makes it invalid.
    signed_.signature = sign(runtimecfg::CanonicalJSON(signed_.payload).value());
    return signed_;
  }

 private:
  // Gives the key back through OpenSSL's own function. Being held by a unique_ptr, the key also
  // makes a Signer movable but not copyable.
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// A payload with the relay settings filled in; a test changes single fields before it signs.
inline runtimecfg::BundlePayload relayPayload() {
  runtimecfg::BundlePayload payload;
  payload.schema = std::string(runtimecfg::kBundleSchema);
  payload.store_id = 42;
  payload.store_name = "Магазин №1";
  payload.connection_mode = "pg";
  payload.central_url = "https://central.example";
  payload.connector_id = "conn-7";
  payload.vnc_relay_token = "relay-secret";
  payload.vnc_relay_control_path = "/ws/relay";
  return payload;
}

struct Call {
  // In the initialisers the name in the brackets is the parameter and the one outside it the
  // member. The remaining fields keep their defaults until a test sets them.
  Call(std::string method, std::string path, std::string body = {})
      : method(std::move(method)), path(std::move(path)), body(std::move(body)) {}

  std::string method;
  std::string path;
  std::string body;
  std::vector<std::string> headers;  // "Name: value" lines besides Host and Content-Length
  std::string host = "127.0.0.1";
  std::string source = "127.0.0.1";  // the caller's address
};

// The runtime routes of a data folder alone on a listener of the given address.
class RoutesServer {
 public:
  // Only the address of state is kept, so it must outlive this object. The default port 0 lets the
  // system choose a free one, which port() then tells.
  RoutesServer(const RuntimeState& state, const std::filesystem::path& dataDir,
               std::string address = "127.0.0.1:0")
      : store_(dataDir) {
    registerRoutes(router_, {.dataDir = dataDir, .config = &store_, .state = &state});
    auto server = httpserver::Server::listen({.address = std::move(address)}, router_.handler());
    EXPECT_TRUE(server) << server.error().message;
    // server_ stays null after a failed listen, so call and port may be used only once the start
    // has succeeded.
    if (!server) return;
    server_ = std::move(*server);
    server_->start();
  }

  RawResponse call(const Call& call) const {
    RawConnection connection(server_->port(), call.source);
    EXPECT_TRUE(connection.connected()) << "from " << call.source;
    EXPECT_TRUE(connection.send(httpserver::testing::requestBytes({.method = call.method,
                                                                   .target = call.path,
                                                                   .host = call.host,
                                                                   .headers = call.headers,
                                                                   .body = call.body})));
    // An answer to HEAD can state a length without sending a body, so the reader has to be told
    // not to wait for one.
    return connection.read(call.method == "HEAD");
  }

  RawResponse get(std::string path) const { return call(Call("GET", std::move(path))); }
  RawResponse post(std::string path, std::string body) const {
    return call(Call("POST", std::move(path), std::move(body)));
  }

  std::uint16_t port() const { return server_->port(); }

 private:
  // The routes hold the address of store_, and the server runs the router's handler. Declared
  // last, server_ is destroyed first, while both still exist.
  runtimecfg::ConfigStore store_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
};

// A body that is not JSON fails the test and shows its text, and the caller gets a default Value
// to carry on with.
inline json::Value bodyOf(const RawResponse& response) {
  auto value = json::parse(response.body);
  EXPECT_TRUE(value) << response.body;
  return value ? std::move(*value) : json::Value();
}

using httpserver::testing::inNetworkNamespace;

}  // namespace scanlume::runtime::testing
