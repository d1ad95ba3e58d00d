#pragma once

// Append-only log file with a size cap: a block longer than 512 KiB keeps its first and last
// 256 KiB around a one-line notice, and the file moves to "<path>.1" (one older generation)
// before an append would take it past 5 MiB. The file is opened and closed for every block.
// A log with other limits names them (Limits).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sync/mutex.h"

namespace scanlume::log {

class RotatingLog {
 public:
  static constexpr size_t kMaxBlock = 524288;
  static constexpr size_t kKeptEdge = 262144;
  static constexpr size_t kMaxFile = 5242880;

  struct Limits {
    size_t maxBlock = kMaxBlock;  // longest block kept whole
    size_t keptEdge = kKeptEdge;  // head and tail kept of a longer one
    size_t maxFile = kMaxFile;    // size the file never grows past
  };

  // `cutNotice` is the text put between the kept edges, on a line of its own.
  RotatingLog(std::filesystem::path path, std::string_view cutNotice);
  RotatingLog(std::filesystem::path path, std::string_view cutNotice, Limits limits);

  // Appends one block; on success the block's full length, even when it was cut.
  Result<size_t> write(std::string_view block);

  // The block as write would keep it: whole, or its edges around the notice. For a log whose
  // entries frame the kept text (a time stamp before it) and so append them with appendWhole.
  [[nodiscard]] std::string cut(std::string_view block) const;
  // Appends the block as it is, rotating first like write.
  Result<size_t> appendWhole(std::string_view block);

  const std::filesystem::path& path() const { return path_; }

 private:
  void rotate(size_t incoming) REQUIRES(mu_);

  std::filesystem::path path_;
  std::string marker_;
  Limits limits_;
  sync::Mutex mu_;
};

}  // namespace scanlume::log
