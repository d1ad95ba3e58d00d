#pragma once

// The system's four listeners, each moved by its one variable, and where the other programs of
// this computer call them. A caller's address follows the listener's unless the caller's own
// variable says otherwise, so that moving a listener moves every caller with it.
//
//   inline constexpr settings::FollowingSetting kConnectorURL{
//       "SCANLUME_MANAGER_CORE_CONNECTOR", settings::kConnectorListen, settings::localURL};
//   kConnectorURL.value();  // "http://127.0.0.1:24617" with
//   SCANLUME_CONNECTOR_LISTEN=0.0.0.0:24617

#include <string>
#include <string_view>

#include "internal/settings/settings.h"

namespace scanlume::settings {

inline constexpr Setting kConnectorListen{"SCANLUME_CONNECTOR_LISTEN", "0.0.0.0:8096"};
inline constexpr Setting kManagerCoreListen{"SCANLUME_MANAGER_CORE_LISTEN", "127.0.0.1:9098"};
inline constexpr Setting kManagerListen{"SCANLUME_MANAGER_LISTEN", "127.0.0.1:8097"};
inline constexpr Setting kRelayStatusListen{"SCANLUME_VNC_RELAY_STATUS_LISTEN", "127.0.0.1:8099"};

// Where this computer reaches a listener of "<host>:<port>": "http://127.0.0.1:8096" of
// "0.0.0.0:8096" or ":8096", "http://[::1]:8096" of "[::]:8096", the host itself otherwise.
std::string localURL(std::string_view listenAddress);
// The port of a listen address: "8096" of "0.0.0.0:8096".
std::string portOf(std::string_view listenAddress);

// A setting whose default is made from a listener's address at every read.
class FollowingSetting {
 public:
  using Derive = std::string (*)(std::string_view listenAddress);

  constexpr FollowingSetting(std::string_view envName, const Setting& listener, Derive derive)
      : own_(envName, ""), listener_(listener), derive_(derive) {}

  // The caller's own variable when it is set and not empty, else what follows the listener.
  std::string value() const;

  std::string_view envName() const { return own_.envName(); }

 private:
  Setting own_;
  const Setting& listener_;
  Derive derive_;
};

}  // namespace scanlume::settings
