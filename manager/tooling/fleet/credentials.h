#pragma once

// Credentials out of what the fleet routes hand to the page and keep in the fleet cache. The
// central service and the connector put tokens, passwords and codes of their own into records
// ("token", "device_token", "agent": {"token"}, "bootstrap_code"); the page has no use for any
// of them. One rule over the key alone, at any depth, so a credential under a new name or in a
// nested object goes too, while the data the page shows stays: a store's code, an app's
// version code, "agent_token_set".

#include <string_view>

#include "internal/json/value.h"

namespace scanlume::manager {

// The key's words (split at every character that is no letter or digit and where a lower-case
// letter meets an upper-case one, compared in lower case) end in a credential's name: a token,
// secret, password, PIN, API key or private key, or a code that lets someone in (a bootstrap,
// agent, device, activation, pairing or access code, or a bare "code" or "key").
bool isCredentialKey(std::string_view key);

// Removes every member whose key is a credential's, in every object of the value.
void stripCredentials(json::Value& value);

}  // namespace scanlume::manager
