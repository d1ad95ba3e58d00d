#pragma once

// One memory map of a database file for every connection of the process that reads it.
//
// The library maps a file once per connection. A process with many reading connections then
// pays the page fault of each page once per connection, and its resident size counts the file
// once per connection. Connections opened with the same SharedMap (OpenOptions::sharedMap) take
// the pages of their main file from one map instead. Pages of the write-ahead log are still read
// from the log, and writes still go to the file.
//
// A map serves one file, the one its first connection opened. A connection to another file, or
// to a file replaced under its path meanwhile, reads that file as a plain connection would.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/errors/error.h"

struct sqlite3_file;

namespace scanlume::sqlite {

// Where a file's write-ahead log stands: every commit, by any connection of any process, and
// every restart of the log moves it.
struct LogPosition {
  std::array<std::uint32_t, 12> header{};
  friend bool operator==(const LogPosition&, const LogPosition&) = default;
};

class SharedMap {
 public:
  // Fails when the library cannot take a file system of ours (it lacks the calls for it).
  static Result<std::shared_ptr<SharedMap>> create();
  // Connections opened with the map keep it alive until they are closed.
  ~SharedMap();
  SharedMap(const SharedMap&) = delete;
  SharedMap& operator=(const SharedMap&) = delete;

  // The name of the file system that connections using the map are opened with.
  const std::string& vfsName() const;

  // Makes the map the map of the file at `path` and has every page of the file put in place in
  // it now, so that later reads find them there instead of faulting them in one at a time. The
  // file is known by its identity: it may be loaded under one name and opened under another
  // after a rename, and it may be loaded while connections already read it (a map of it that
  // reaches far enough is then filled, not a second one made). Stops early, without an error,
  // once `stop` is requested. Fails when the map already serves another file.
  Result<void> preload(const std::string& path, std::stop_token stop = {});

  // Where the log of a main file opened through a shared map stands, read without a system call
  // from the log's shared index, which its connection maps once it has read the file. Empty
  // before that, and for a file the map does not serve.
  static std::optional<LogPosition> logPosition(sqlite3_file* file);

  struct State;

 private:
  explicit SharedMap(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace scanlume::sqlite
