/*
 * Reads a child's output in blocks of at most 64 KiB and hands each one to the tail before the
 * log, so that a block the log refuses can still show among the last lines.
 */
#include "cmd/service/output_copy.h"

#include <array>

#include "internal/text/text.h"

namespace scanlume::service {

void OutputTail::add(std::string_view block) {
  if (block.size() >= kKeptBytes) {
    recent_.assign(block.substr(block.size() - kKeptBytes));
    return;
  }
  recent_.append(block);
  if (recent_.size() > kKeptBytes) recent_.erase(0, recent_.size() - kKeptBytes);
}

std::vector<std::string> OutputTail::lines() const {
  std::vector<std::string> found;
  std::string_view rest = recent_;
  // Walks backwards: "a\nb\n" gives an empty piece after the last newline, which is skipped, then
  // b, then a, each put in front so that the oldest comes first.
  while (!rest.empty() && found.size() < kKeptLines) {
    const size_t end = rest.find_last_of('\n', rest.size() - 1);
    const size_t start = end == std::string_view::npos ? 0 : end + 1;
    std::string_view line = text::trim(rest.substr(start));
    if (!line.empty()) found.emplace(found.begin(), line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
  }
  return found;
}

void copyOutput(platform::ChildProcess& child, log::RotatingLog& log, OutputTail& tail) {
  std::array<char, 65536> buffer;
  for (;;) {
    auto got = child.readOutput(buffer);
    if (!got || *got == 0) break;
    const std::string_view block(buffer.data(), *got);
    tail.add(block);
    if (!log.write(block)) break;
  }
  child.closeOutput();
}

}  // namespace scanlume::service
