#pragma once

// Every move of the files under a catalog's live path P, by one set of rules: the settling of
// the owner's open, the put-back of P.last-good, the setting aside of a damaged P, the swap that
// puts a new catalog in place and the retiring of the one it replaced.
//
// - Only the owner (see CatalogOptions::role) moves P, and only in its move turn: a lock on
//   P.lock that any other program writing P holds from before its open until its connection is
//   closed, so no write of another program lands in a file it did not open, nor in the log of
//   another file.
// - A file and its SQLite companions ("-wal", "-shm") always move together, the companions
//   first: a log is never left for SQLite to read into another file, and never deleted while it
//   may hold what its file lacks.
// - No rename replaces a file: each refuses a name that is taken.
// - Damage is acted on only when a second look confirms it (see confirmUnusable): one failed
//   read is not damage.
// - A catalog put back from P.last-good in place of a damaged one is older than the one it
//   replaces: the put-back is recorded (P.put-back) until a full catalog lands, which the
//   store's status shows and which keeps deltas off the older catalog meanwhile; the damaged
//   copy stays as long as the record names it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/sys/fd.h"

namespace scanlume::catalogdb {

// What the moves do through the store's seams (see CatalogOptions).
struct LiveFileSeams {
  clock::Clock& clock;  // names the damaged copy
  // Asked before the steps SwapStep names (a put-back asks SwapStep::restoreLive).
  const std::function<Result<void>(SwapStep)>& fault;
  const std::function<Result<void>(const std::filesystem::path&)>& syncFolder;
};

// The owner's turn to move P: P.lock held exclusively until it ends. While another program's
// writer holds the lock the turn waits for it, asking SwapStep::awaitWriters once first, and
// fails after kWriterWait.
inline constexpr std::chrono::seconds kWriterWait{15};
Result<sys::Fd> takeMoveTurn(const std::string& path, const LiveFileSeams& seams);
// Another program's writer: P.lock held shared from before its open until its connection is
// closed; waits up to kOpenDeadline for a move under way.
Result<sys::Fd> takeWriterTurn(const std::string& path);

// Copies the write-ahead log of the file `db` has open into the file and starts it over, so that
// the file alone holds the catalog before it moves. Another program's reader that still needs
// frames of the log is waited for as long as the connection's busy timeout; it fails then, and
// the file must not move.
Result<void> emptyLog(sqlite::Database& db);

// `from` with whatever companions it has moved under `to`, the companions first, none over a
// file that is there.
Result<void> moveWithCompanions(const std::string& from, const std::string& to);
// Deletes `path` with its companions.
void removeWithCompanions(const std::string& path);
// The file a swap replaced (P.last-good), with its companions, under `retired` for deleting
// once the store is free again; anything a crash left under `retired` goes first.
void retire(const std::string& lastGood, const std::string& retired);

// When there is no P: a log and shared-memory file left under P's names are set aside, and a
// usable P.last-good (see usableCatalog) is put back. A rename that fails is returned: P stays
// missing rather than being made empty by an open.
Result<void> putBackMissing(const std::string& path, const LiveFileSeams& seams);

// Whether P holds no bytes at all: what an open interrupted before its first write leaves, or a
// reader that created the file it looked for.
bool emptyLiveFile(const std::string& path);

// Whether the file is a catalog worth serving in place of one that cannot be: a catalog of a
// layout this release reads, ready (a full catalog was finalized into it, which the first
// start's empty one never was), whose pages pass SQLite's quick check.
bool usableCatalog(const std::string& path);

// Evidence, seen twice, that P cannot serve: made only by confirmUnusable.
class Unusable {
 public:
  const std::string& why() const { return why_; }

 private:
  explicit Unusable(std::string why) : why_(std::move(why)) {}
  std::string why_;
  friend std::optional<Unusable> confirmUnusable(const std::string& path, std::string_view seen);
};

// The second look after P was seen unusable (`seen`: a damaged page met by a read, a failed
// open, an empty file): P is still empty, or a connection of its own cannot open it as a
// catalog or finds its pages damaged by SQLite's quick check. Nothing when P reads whole this
// time: the first error was the read's (a disk, a link or a network that failed once), not the
// file's.
std::optional<Unusable> confirmUnusable(const std::string& path, std::string_view seen);

// P is unusable: when P.last-good is usable, P (with its companions) is kept as a damaged copy
// (P.corrupt.<local time>.<UTC time>, see clock/copy_names.h), synced and logged, P.last-good
// is put back in its place and the put-back is recorded; true then. False, with nothing
// touched, when there is no usable P.last-good. The oldest copies go beyond the newest two, and
// beyond what leaves the folder's disk room for the next full snapshot (as large as P), but
// not the one an owed full names.
Result<bool> replaceUnusable(const std::string& path, const Unusable& evidence,
                             const LiveFileSeams& seams);

// A put-back that a full catalog has yet to make good.
struct PutBack {
  std::int64_t fromRevision = 0;  // of the damaged catalog; 0 when it could not be read
  std::int64_t toRevision = 0;    // of the catalog put back
  std::string cause;
  std::string damagedCopy;

  // For the status and for a delta refused meanwhile.
  std::string describe() const;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("from_revision", &PutBack::fromRevision),
                        field("to_revision", &PutBack::toRevision),
                        field("cause", &PutBack::cause),
                        field("damaged_copy", &PutBack::damagedCopy));
  }
};
// The put-back recorded beside P, if any.
std::optional<PutBack> owedFull(const std::string& path);
// A full is begun: the damaged copies go, oldest first, while the disk lacks the room for it,
// the one an owed full names too.
void makeRoomForFull(const std::string& path, clock::SystemTime now);
// A full catalog has landed: the record goes.
Result<void> fullLanded(const std::string& path, const LiveFileSeams& seams);

}  // namespace scanlume::catalogdb
