#pragma once

// The central service's signed settings bundle: its canonical form, its checks and its merge
// into the configuration.

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::runtimecfg {

// The bytes a bundle signature covers: the value written as JSON, read back with numbers as
// doubles, and written with sorted keys and no white space.
template <class T>
Result<std::string> CanonicalJSON(const T& value) {
  return json::canonicalJSON(json::encode(value));
}

struct VerifiedBundle {
  std::string key;  // the public key the signature was checked with
  BundlePayload payload;
};

// Checks algorithm, key, signature, schema and connection mode, in that order.
Result<VerifiedBundle> verifyBundle(std::string_view pinnedKey, const SignedBundle& bundle);

// Verifies the bundle against the pinned key and merges it into the configuration; on an error
// the configuration is unchanged.
Result<void> ApplyBundle(RuntimeConfig& config, const SignedBundle& bundle);

}  // namespace scanlume::runtimecfg
