#include "internal/log/log.h"

namespace scanlume::log {

std::string q(std::string_view text) {
  return std::string(text);
}
void write(std::string_view) {}
void event(std::string_view, std::initializer_list<Field>) {}
ScopedSink::ScopedSink(Sink sink) : previous_(std::move(sink)) {}
ScopedSink::~ScopedSink() = default;
void writeStderr(std::string_view) {}

}  // namespace scanlume::log
