#pragma once

// The helper's output: progress and results on standard output, failures on standard error,
// each line ended by a line feed and passed on at once, so that a caller reading both streams
// together sees them in order.

#include <ostream>
#include <string_view>

namespace scanlume::wince {

class Console {
 public:
  Console(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void line(std::string_view text) { out_ << text << '\n' << std::flush; }
  void errorLine(std::string_view text) { err_ << text << '\n' << std::flush; }

 private:
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace scanlume::wince
