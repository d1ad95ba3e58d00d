#pragma once

#include <sqlite3.h>

#include <string>

#include "internal/errors/error.h"

namespace scanlume::sqlite {

// The SQLite functions the driver calls, resolved by name from the library at run time. The
// required ones come first, in the order they are resolved; a library lacking any of them is
// refused. The optional ones may be null.
struct Api {
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close) close;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_db_handle) db_handle;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_bind_parameter_count) bind_parameter_count;
  decltype(&sqlite3_bind_null) bind_null;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_bind_blob) bind_blob;
  decltype(&sqlite3_column_count) column_count;
  decltype(&sqlite3_column_name) column_name;
  decltype(&sqlite3_column_type) column_type;
  decltype(&sqlite3_column_int64) column_int64;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_blob) column_blob;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_changes) changes;
  decltype(&sqlite3_last_insert_rowid) last_insert_rowid;

  // Optional: sqlite3_close_v2 is preferred over sqlite3_close; without sqlite3_reset a statement
  // is compiled again for each execution instead of being reused; without sqlite3_busy_handler
  // lock waits keep the library's own schedule; without sqlite3_config the library keeps its
  // memory statistics; without the file system calls no SharedMap can be made, and without
  // sqlite3_file_control no log position can be read; without sqlite3_progress_handler and
  // sqlite3_interrupt a statement runs to its end whatever its caller says.
  decltype(&sqlite3_close_v2) close_v2;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_busy_handler) busy_handler;
  decltype(&sqlite3_config) config;
  decltype(&sqlite3_vfs_find) vfs_find;
  decltype(&sqlite3_vfs_register) vfs_register;
  decltype(&sqlite3_vfs_unregister) vfs_unregister;
  decltype(&sqlite3_file_control) file_control;
  decltype(&sqlite3_progress_handler) progress_handler;
  decltype(&sqlite3_interrupt) interrupt;
};

// The platform's way of reaching the library: load it by name and look functions up in it.
class NativeLibrary {
 public:
  virtual ~NativeLibrary() = default;
  // Null when the library has no such function; `lastError` then tells why.
  virtual void* symbol(const char* name) = 0;
  virtual std::string lastError() = 0;
};

// Loads the platform's SQLite library; the error text tells why it could not be loaded.
Result<NativeLibrary*> loadNativeLibrary(const std::string& name);

// The library name: SCANLUME_SQLITE_LIBRARY when set (tests point it at a missing or incomplete
// library), else the platform's own SQLite.
std::string libraryName();

// Binds the library once per process; the outcome, good or bad, is kept for every later call.
Result<const Api*> api();

}  // namespace scanlume::sqlite
