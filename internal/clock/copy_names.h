#pragma once

// Names of the copies kept of files that could not be used (the settings' quarantine copies,
// the catalog's damaged files): the local time the copy was made, for the person who looks for
// it, then the UTC time, which orders the copies. The local time steps back an hour where the
// clocks go back and would name the repeated hour's copies as if they came first. A copy made
// in the same second as another takes the next free number, so none replaces another:
//
//   <prefix>YYYYMMDD_HHMMSS.YYYYMMDDTHHMMSSZ        the first of its second
//   <prefix>YYYYMMDD_HHMMSS.YYYYMMDDTHHMMSSZ.2      the next, and so on

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace scanlume::clock {

// Far more copies than one second ever sees: past this many, makeCopy gives up.
inline constexpr unsigned kMostCopiesPerSecond = 1000;

// The name of the `number`th copy (from 1) made at `madeAt`.
std::string copyName(std::string_view prefix, SystemTime madeAt, unsigned number = 1);

// Makes a copy under the first free name for `madeAt`: `create` is given the names in turn and
// answers false when the name is taken; it must refuse an existing name in one step, never
// replace the file under it. Gives the name it made.
Result<std::string> makeCopy(std::string_view prefix, SystemTime madeAt,
                             const std::function<Result<bool>(const std::string&)>& create);

// Of `names` (the copies beginning with `prefix`), those that go so that at most `keep` remain;
// `justMade` never goes. The times their names record decide as namesToDrop (stored_time.h)
// says, those made in one second in the order of their numbers. Names of an older release,
// which hold the local time only, are read by it.
std::vector<std::string> copiesToDrop(std::vector<std::string> names, std::string_view prefix,
                                      std::string_view justMade, SystemTime now, std::size_t keep);

}  // namespace scanlume::clock
