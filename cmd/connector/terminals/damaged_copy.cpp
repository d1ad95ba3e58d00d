/*
 * Writes the bytes of a damaged file to a free name beside it and remembers the identity of the
 * version last kept, so that loading the same damaged file repeatedly does not pile up copies.
 */
#include "cmd/connector/terminals/damaged_copy.h"

#include "internal/log/log.h"

namespace scanlume::terminals {

Result<void> DamagedCopies::keep(const std::filesystem::path& path,
                                 const files::FileIdentity& identity, std::string_view bytes,
                                 std::int64_t nowUnix) {
  if (kept_ == identity) return {};
  const std::string base = path.string() + ".damaged-" + std::to_string(nowUnix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string copy = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    // Two outcomes are told apart: an error ends the search, while false means the name is taken
    // and the next is tried, up to "-99".
    auto created = files::createFileExclusive(copy, bytes, 0600);
    if (!created) return fail(created.error().wrap("keep damaged " + path.string()));
    if (*created) {
      kept_ = identity;
      log::event(component_, {{"damaged_file", path.string()}, {"kept_as", copy}});
      return {};
    }
  }
  return fail("keep damaged " + path.string() + ": no unused name beside it");
}

}  // namespace scanlume::terminals
