/*
 * Loads the SQLite library at run time and fills one process-wide table of function pointers. The
 * first api() call runs bind(), which loads the library named by libraryName(), stops at the first
 * required function it cannot find, and then looks up the optional ones. Every later call returns
 * the stored outcome.
 */
#include "internal/sqlitedriver/library.h"

#include <cstdlib>
#include <utility>

namespace scanlume::sqlite {
namespace {

template <class Fn>
bool resolve(NativeLibrary& library, const char* name, Fn& slot) {
  // The slot is written even when the lookup fails, so a missing optional function ends up null.
  slot = reinterpret_cast<Fn>(library.symbol(name));
  return slot != nullptr;
}

Result<const Api*> bind() {
  const std::string name = libraryName();
  auto library = loadNativeLibrary(name);
  if (!library) return fail(library.error().wrap(name + " is unavailable"));
  NativeLibrary& lib = **library;

  // Static because callers keep the returned pointer after bind() ends.
  static Api api{};
  // Resolved in this order; the first one missing names the failure.
  const auto incomplete = [&] {
    return fail(Error(lib.lastError()).wrap(name + " API is incomplete"));
  };
// The name serves as both symbol suffix and Api field, so the two must match.
#define SCANLUME_REQUIRE(fn) \
  if (!resolve(lib, "sqlite3_" #fn, api.fn)) return incomplete();
  SCANLUME_REQUIRE(open_v2)
  SCANLUME_REQUIRE(close)
  SCANLUME_REQUIRE(errmsg)
  SCANLUME_REQUIRE(db_handle)
  SCANLUME_REQUIRE(prepare_v2)
  SCANLUME_REQUIRE(finalize)
  SCANLUME_REQUIRE(step)
  SCANLUME_REQUIRE(bind_parameter_count)
  SCANLUME_REQUIRE(bind_null)
  SCANLUME_REQUIRE(bind_int64)
  SCANLUME_REQUIRE(bind_text)
  SCANLUME_REQUIRE(bind_blob)
  SCANLUME_REQUIRE(column_count)
  SCANLUME_REQUIRE(column_name)
  SCANLUME_REQUIRE(column_type)
  SCANLUME_REQUIRE(column_int64)
  SCANLUME_REQUIRE(column_text)
  SCANLUME_REQUIRE(column_blob)
  SCANLUME_REQUIRE(column_bytes)
  SCANLUME_REQUIRE(changes)
  SCANLUME_REQUIRE(last_insert_rowid)
#undef SCANLUME_REQUIRE
  resolve(lib, "sqlite3_close_v2", api.close_v2);
  resolve(lib, "sqlite3_reset", api.reset);
  resolve(lib, "sqlite3_busy_handler", api.busy_handler);
  resolve(lib, "sqlite3_vfs_find", api.vfs_find);
  resolve(lib, "sqlite3_vfs_register", api.vfs_register);
  resolve(lib, "sqlite3_vfs_unregister", api.vfs_unregister);
  resolve(lib, "sqlite3_file_control", api.file_control);
  resolve(lib, "sqlite3_progress_handler", api.progress_handler);
  resolve(lib, "sqlite3_interrupt", api.interrupt);
  // The library's memory statistics put one process-wide mutex around every allocation, which
  // concurrent lookups then queue on; nothing here reads them. Only possible before the first
  // connection, which this precedes.
  if (resolve(lib, "sqlite3_config", api.config)) (void)api.config(SQLITE_CONFIG_MEMSTATUS, 0);
  return &api;
}

}  // namespace

std::string libraryName() {
  const char* name = std::getenv("SCANLUME_SQLITE_LIBRARY");
  // A variable set to an empty string counts as unset.
  if (name != nullptr && *name != '\0') return name;
#ifdef _WIN32
  return "winsqlite3.dll";
#else
  return "libsqlite3.so.0";
#endif
}

Result<const Api*> api() {
  // Initialised once even under concurrent first calls; a failure is not retried, and later
  // environment changes have no effect.
  static const Result<const Api*> bound = bind();
  return bound;
}

}  // namespace scanlume::sqlite
