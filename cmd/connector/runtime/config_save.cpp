/*
 * Decides which parts of a posted configuration survive: a signed bundle is checked first, then
 * the pinned key is put back, so a failed check returns before a configuration is handed out.
 */
#include "cmd/connector/runtime/config_save.h"

#include <string>

#include "internal/runtimecfg/built_in.h"
#include "internal/runtimecfg/bundle.h"
#include "internal/text/text.h"

namespace scanlume::runtime {

Result<runtimecfg::RuntimeConfig> admitPostedConfig(runtimecfg::RuntimeConfig posted,
                                                    const runtimecfg::RuntimeConfig& stored) {
  const std::string_view storedKey = text::trim(stored.pinned_public_key);
  if (!posted.bundle.signature.empty()) {
    const std::string trusted =
        storedKey.empty() ? runtimecfg::defaultCentralPublicKey.value() : std::string(storedKey);
    // With no key to trust, a bundle's own key would vouch for itself.
    if (text::trim(trusted).empty()) return fail("no trusted server public key");
    auto verified = runtimecfg::verifyBundle(trusted, posted.bundle);
    if (!verified) return fail(verified.error());
    // From here on the payload is the one verifyBundle returned, not the one posted.
    posted.bundle.payload = std::move(verified->payload);
  }
  // While the stored key is blank, the posted one is kept.
  if (!storedKey.empty()) posted.pinned_public_key = stored.pinned_public_key;
  return posted;
}

}  // namespace scanlume::runtime
