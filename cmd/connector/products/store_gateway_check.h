#pragma once

// Whether the DataHub's source profile makes the store gateway the only source of prices. Every
// lookup that misses the DataHub catalog asks; the profile changes seldom, so the answer of the
// last read is kept for as long as manager.db has not changed since.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/files/file_watch.h"
#include "internal/managerstore/managerstore.h"

namespace scanlume::products {

class StoreGatewayCheck {
 public:
  // The DataHub, null while it is not open (the store gateway is then never active); empty: no
  // DataHub. `changes`, when given, is the program's shared change notifications.
  using HubStore = std::function<managerstore::ManagerStore*()>;
  explicit StoreGatewayCheck(HubStore store, files::Watcher* changes = nullptr);

  // A profile that cannot be read counts as not naming the store gateway. Every commit made
  // before `since` is seen.
  bool active(files::Since since = files::now());
  // The same, without waiting for the DataHub: absent while another of its operations runs and
  // the profile is to be read again.
  std::optional<bool> activeIfFree(files::Since since = files::now());

 private:
  // The kept answer, when no commit to manager.db may have been made since it was read.
  std::optional<bool> known(std::optional<std::uint64_t> generation) const;
  void keep(std::optional<std::uint64_t> generation, bool active);

  // The open DataHub, or null.
  managerstore::ManagerStore* store() const;
  // The watch of the open DataHub's log, made at its first use.
  files::FileWatch& log(const managerstore::ManagerStore& store);

  HubStore store_;
  files::Watcher* changes_;
  // manager.db's write-ahead log: a commit to the file, by this process or another, writes its
  // pages there before it returns, and so moves this watch before any lookup that begins after.
  std::once_flag logMade_;
  std::unique_ptr<files::FileWatch> log_;
  // (generation + 1) * 2 + answer, as read after that generation was taken; 0 while none is.
  std::atomic<std::uint64_t> known_{0};
};

}  // namespace scanlume::products
