#include "cmd/manager-core/relay/relay_sql_node_display.h"

namespace scanlume::managercore {
namespace {

constexpr std::size_t kLineLength = 78;

// The start of the unit after the one at `at`.
std::size_t nextUnit(std::string_view text, std::size_t at, DisplayUnits units) {
  ++at;
  if (units == DisplayUnits::characters) {
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

}  // namespace

std::string displayedNodeText(std::string_view nodeText, DisplayUnits units) {
  std::string display;
  display.reserve(nodeText.size() + nodeText.size() / kLineLength + 2);
  std::size_t at = 0;
  for (;;) {
    // A line's worth, and its last blank after its first unit.
    std::size_t end = at;
    std::size_t taken = 0;
    std::size_t lastBlank = std::string_view::npos;
    for (; taken < kLineLength && end < nodeText.size(); ++taken) {
      if (taken > 0 && nodeText[end] == ' ') lastBlank = end;
      end = nextUnit(nodeText, end, units);
    }
    if (end == nodeText.size()) {
      if (taken > 0) display.append(nodeText.substr(at, end - at)).push_back('\n');
      return display;
    }
    // The line ends on the blank after it, else on its last one, else inside a token.
    std::size_t next = end;
    if (nodeText[end] == ' ') {
      next = end + 1;
    } else if (lastBlank != std::string_view::npos) {
      end = lastBlank;
      next = lastBlank + 1;
    }
    display.append(nodeText.substr(at, end - at)).push_back('\n');
    at = next;
  }
}

std::optional<std::string> nodeTextOfDisplay(std::string_view display, DisplayUnits units) {
  std::string nodeText;
  nodeText.reserve(display.size());
  std::size_t at = 0;
  while (at < display.size()) {
    const std::size_t end = display.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t unit = at; unit < end; unit = nextUnit(display, unit, units)) ++length;
    if (length > kLineLength) return std::nullopt;
    const std::string_view line = display.substr(at, end - at);
    nodeText.append(line);
    at = end + 1;
    if (at == display.size()) break;
    // A shorter line ended on a blank; so did a full one that holds a blank after its first
    // unit (else the break would have come at that blank).
    const bool endedOnBlank =
        length < kLineLength ||
        (!line.empty() && line.find(' ', nextUnit(line, 0, units)) != std::string_view::npos) ||
        display[at] == ':' || display[at] == '"';
    if (endedOnBlank) nodeText.push_back(' ');
  }
  if (displayedNodeText(nodeText, units) != display) return std::nullopt;
  return nodeText;
}

}  // namespace scanlume::managercore
