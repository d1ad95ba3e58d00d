#pragma once

// The product installer's public entry of the fake delivery service, open to any caller like
// the real one: GET kInstallerEntryPath answers {"ok": true, "component": <the entry>}, and the
// entry's file is served beneath kInstallerFilesPath. publish() makes an entry that matches the
// file; a test changes the entry (or scripts the path) for the faulty cases.
//
//   fakedelivery::ManagerInstaller installer(*delivery);
//   installer.publish("1.15.0", installerBytes);   // url "/files/manager/1.15.0.exe", relative
//   json::Object entry = installer.entry();
//   entry.set("sha256", "00..."); installer.setEntry(entry);

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/json/value.h"
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/service.h"

namespace scanlume::fakedelivery {

inline constexpr std::string_view kInstallerEntryPath = "/api/public/components/corvel-manager";
inline constexpr std::string_view kInstallerFilesPath = "/files/manager/";

class ManagerInstaller {
 public:
  // Serves the entry and the files on `service`, which must outlive this object's use.
  explicit ManagerInstaller(Service& service);

  // An available "manager_windows" entry of that version whose size and SHA-256 are the
  // content's, with a URL relative to the service; the content is served there.
  void publish(std::string version, std::string content);

  [[nodiscard]] json::Object entry() const;
  void setEntry(json::Object entry);
  // Serves `content` at `path` (beneath kInstallerFilesPath).
  void setFile(std::string path, std::string content);

 private:
  struct State {
    mutable sync::Mutex mu;
    json::Object entry GUARDED_BY(mu);
    std::map<std::string, std::string> files GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace scanlume::fakedelivery
