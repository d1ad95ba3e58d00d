/*
 * Derives the manager token from the connector id exactly as given: a stray blank or capital
 * changes the token.
 */
#include "internal/runtimecfg/manager_token.h"

#include "internal/crypto/crypto.h"
#include "internal/runtimecfg/built_in.h"

namespace scanlume::runtimecfg {

std::string derivedManagerToken(std::string_view connectorID) {
  return crypto::sha256Hex(managerTokenPrefix.value() + std::string(connectorID));
}

}  // namespace scanlume::runtimecfg
