#pragma once

// The desktop manager's event log, manager-events.log in its data folder: the record the
// administrator reads, one line per entry ("2006-01-02 15:04:05 message" and CR LF, local
// time). A message above 256 KiB keeps its first and last 128 KiB around a marker; the file
// moves to ".1" before an entry would take it past 5 MiB. Every entry is on disk when write
// returns; one object per process serialises the writers, from the size check to the append.
//
//   events.write(fmt::format("Manager v{} started: {}", kVersion, startURL));

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/log/rotating_log.h"
#include "manager/shell/data/data_folder.h"

namespace scanlume::manager {

class EventLog {
 public:
  static constexpr std::size_t kMaxMessage = 262144;
  static constexpr std::size_t kKeptEdge = 131072;
  static constexpr std::size_t kMaxFile = 5242880;

  explicit EventLog(DataFolder folder);

  // Writes one entry; never fails towards the caller: an entry that cannot be written is
  // dropped.
  void write(std::string_view message);

  // The last `n` bytes of the log (all of it when shorter); empty when it cannot be read.
  [[nodiscard]] std::string tail(std::size_t n) const;

  [[nodiscard]] const std::filesystem::path& path() const { return file_.path(); }

 private:
  DataFolder folder_;
  log::RotatingLog file_;
};

}  // namespace scanlume::manager
