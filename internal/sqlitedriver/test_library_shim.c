/* A stand-in SQLite library for tests: forwards to the real one but offers only some functions.
   Built with SHIM_INCOMPLETE it stops after sqlite3_errmsg; otherwise it offers every required
   function but neither sqlite3_reset nor sqlite3_close_v2. */
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>

/* Looks `name` up in the real library, opened on the first call and kept in a static for later
   ones. The lookup goes through that library's own handle, so it finds the real function and not
   the forwarder of the same name here. */
static void* real(const char* name) {
  static void* library;
  if (library == NULL) library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  void* symbol = library != NULL ? dlsym(library, name) : NULL;
  /* A missing library or function ends the process here, so callers can use the result without a
     null check. */
  if (symbol == NULL) abort();
  return symbol;
}

/* Each use defines one function with its own cached pointer, looked up on the first call.
   FORWARD(int, sqlite3_close, (sqlite3* db), (db)) becomes a sqlite3_close that looks up
   "sqlite3_close" and returns fn(db). `params` and `args` bring their own parentheses, which keep
   their commas from splitting the macro's arguments. The pointer is stored through a void**
   because ISO C defines no conversion from void* to a function pointer. */
#define FORWARD(ret, name, params, args)            \
  ret name params {                                 \
    static ret(*fn) params;                         \
    if (fn == NULL) *(void**)&fn = real(#name);     \
    return fn args;                                 \
  }

/* Signatures must agree with sqlite3.h, included above, or the definitions conflict with its
   declarations and do not compile. */
FORWARD(int, sqlite3_open_v2, (const char* f, sqlite3** db, int flags, const char* vfs), (f, db, flags, vfs))
FORWARD(int, sqlite3_close, (sqlite3* db), (db))
FORWARD(const char*, sqlite3_errmsg, (sqlite3* db), (db))
#ifndef SHIM_INCOMPLETE
FORWARD(sqlite3*, sqlite3_db_handle, (sqlite3_stmt* s), (s))
FORWARD(int, sqlite3_prepare_v2, (sqlite3* db, const char* sql, int n, sqlite3_stmt** s, const char** tail), (db, sql, n, s, tail))
FORWARD(int, sqlite3_finalize, (sqlite3_stmt* s), (s))
FORWARD(int, sqlite3_step, (sqlite3_stmt* s), (s))
FORWARD(int, sqlite3_bind_parameter_count, (sqlite3_stmt* s), (s))
FORWARD(int, sqlite3_bind_null, (sqlite3_stmt* s, int i), (s, i))
FORWARD(int, sqlite3_bind_int64, (sqlite3_stmt* s, int i, sqlite3_int64 v), (s, i, v))
FORWARD(int, sqlite3_bind_text, (sqlite3_stmt* s, int i, const char* v, int n, void (*d)(void*)), (s, i, v, n, d))
FORWARD(int, sqlite3_bind_blob, (sqlite3_stmt* s, int i, const void* v, int n, void (*d)(void*)), (s, i, v, n, d))
FORWARD(int, sqlite3_column_count, (sqlite3_stmt* s), (s))
FORWARD(const char*, sqlite3_column_name, (sqlite3_stmt* s, int i), (s, i))
FORWARD(int, sqlite3_column_type, (sqlite3_stmt* s, int i), (s, i))
FORWARD(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt* s, int i), (s, i))
FORWARD(const unsigned char*, sqlite3_column_text, (sqlite3_stmt* s, int i), (s, i))
FORWARD(const void*, sqlite3_column_blob, (sqlite3_stmt* s, int i), (s, i))
FORWARD(int, sqlite3_column_bytes, (sqlite3_stmt* s, int i), (s, i))
FORWARD(int, sqlite3_changes, (sqlite3* db), (db))
FORWARD(sqlite3_int64, sqlite3_last_insert_rowid, (sqlite3* db), (db))
#endif
