// The shared map as a file system of the library's: it passes every call to the platform's own
// file system, except that page fetches of a main file come from one map of the process.
//
// The library fetches a page only while it holds a read lock on the file, and only pages that
// the file itself holds at that moment (pages of the write-ahead log are read from the log).
// Each connection therefore reads through the map no further than the file's size as that
// connection last saw it; the map itself reaches further, so the file can grow into it.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "internal/errors/system_error.h"
#include "internal/sqlitedriver/library.h"
#include "internal/sqlitedriver/shared_map.h"
#include "internal/sync/mutex.h"

namespace scanlume::sqlite {
namespace {

// Room beyond the file's size, so that it can grow a long way before a larger map is needed.
constexpr std::int64_t kMinimumReach = std::int64_t{8} << 20;

std::int64_t reachFor(std::int64_t size) {
  const std::int64_t wanted = std::max(size * 2, kMinimumReach);
  return (wanted + kMinimumReach - 1) / kMinimumReach * kMinimumReach;
}

// Unmapping takes the process's address-space lock alone for as long as it runs, and every
// thread that touches a page not yet mapped waits for it; dropping the pages first, a piece at
// a time, needs that lock only shared.
constexpr std::int64_t kDropPiece = std::int64_t{16} << 20;
// Filling a map's page tables goes in pieces of this size, so that a stop is noticed soon.
constexpr std::int64_t kPopulatePiece = std::int64_t{64} << 20;

struct Mapping {
  Mapping(const char* base, std::int64_t length) : base(base), length(length) {}
  ~Mapping() {
    char* start = const_cast<char*>(base);
    for (std::int64_t at = 0; at < length; at += kDropPiece) {
      ::madvise(start + at, static_cast<std::size_t>(std::min(kDropPiece, length - at)),
                MADV_DONTNEED);
    }
    ::munmap(start, static_cast<std::size_t>(length));
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const char* base;
  std::int64_t length;
};

struct FileId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileId&, const FileId&) = default;
};

}  // namespace

struct SharedMap::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* platform = nullptr;
  sqlite3_io_methods methods{};
  std::string name;
  const Api* api = nullptr;

  ~State() {
    for (int fd : descriptors) ::close(fd);
  }

  sync::Mutex mu;
  std::optional<FileId> file GUARDED_BY(mu);  // the file served, from its first connection
  int fd = -1;                             // our descriptor of that file
  std::shared_ptr<const Mapping> current GUARDED_BY(mu);  // the largest map made of it so far
  // Every descriptor opened here, closed only with the map. The library's locks on a file are
  // the process's: closing any descriptor of the file, ours included, drops them all, and
  // another process may then take the file for itself (and delete the log under our
  // connections). The map ends only after its connections, and the store closes its other
  // connections to the file first.
  std::vector<int> descriptors GUARDED_BY(mu);
};

namespace {

using State = SharedMap::State;

// What the library holds per open file: this part first, the platform's file after it.
struct MappedFile {
  sqlite3_file base;  // first, as the library expects
  State* state = nullptr;
  sqlite3_file* platform = nullptr;
  bool served = false;  // a main file that the map serves
  std::shared_ptr<const Mapping> mapping;
  std::int64_t readable = 0;  // bytes this connection may read through `mapping`
  int fetched = 0;            // pages handed out and not yet given back
  // The first region of the log's shared index, while this connection maps it: its first 48
  // bytes are the index header, which every commit rewrites.
  const volatile std::uint32_t* logIndex = nullptr;
};

constexpr std::size_t kPlatformOffset = (sizeof(MappedFile) + alignof(std::max_align_t) - 1) /
                                        alignof(std::max_align_t) * alignof(std::max_align_t);

MappedFile& mapped(sqlite3_file* file) {
  return *reinterpret_cast<MappedFile*>(file);
}
sqlite3_file* platform(sqlite3_file* file) {
  return mapped(file).platform;
}
const sqlite3_io_methods& io(sqlite3_file* file) {
  return *platform(file)->pMethods;
}

// The identity of the file at `path` now.
std::optional<FileId> identityAt(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// The map's descriptor of the file at `path`, opened on the map's first use; false when the map
// serves another file. Called with the state's lock held.
bool serve(State& state, const char* path) REQUIRES(state.mu) {
  const std::optional<FileId> id = identityAt(path);
  if (!id) return false;
  if (state.file) return *state.file == *id;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  state.descriptors.push_back(fd);
  struct stat info {};
  // Replaced between the look and the open: another time.
  if (::fstat(fd, &info) != 0 || FileId{info.st_dev, info.st_ino} != *id) return false;
  state.file = id;
  state.fd = fd;
  return true;
}

// Takes the map for a main file when the file the library opened is still the one at its path
// (it has not moved since) and the file the map serves.
void attach(MappedFile& file, const char* path) {
  int moved = 1;
  if (io(&file.base).xFileControl(file.platform, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
      moved != 0) {
    return;
  }
  sync::Lock lock(file.state->mu);
  file.served = serve(*file.state, path);
}

// A map of the file open as fd reaching well beyond its size, or null.
std::shared_ptr<const Mapping> mapFile(int fd, std::int64_t size) {
  const std::int64_t reach = reachFor(size);
  void* base = ::mmap(nullptr, static_cast<std::size_t>(reach), PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return nullptr;
  return std::make_shared<const Mapping>(static_cast<const char*>(base), reach);
}

// Looks at the file's size again and takes the current map, or makes a larger one. A connection
// holding pages keeps its map, which stays valid as far as it reaches.
void refresh(MappedFile& file) {
  const int fd = file.state->fd;  // set before the file was served, never changed after
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  const std::int64_t size = info.st_size;
  std::shared_ptr<const Mapping> latest;
  {
    sync::Lock lock(file.state->mu);
    if (!file.state->current || file.state->current->length < size) {
      auto larger = mapFile(fd, size);
      if (!larger) return;
      file.state->current = std::move(larger);
    }
    latest = file.state->current;
  }
  if (file.fetched == 0) file.mapping = std::move(latest);
  if (file.mapping) file.readable = std::min(size, file.mapping->length);
}

int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** page) {
  MappedFile& file = mapped(f);
  if (!file.served) {
    if (io(f).iVersion >= 3) return io(f).xFetch(file.platform, offset, amount, page);
    *page = nullptr;
    return SQLITE_OK;
  }
  *page = nullptr;
  if (offset < 0 || amount <= 0) return SQLITE_OK;
  if (!file.mapping || offset + amount > file.readable) refresh(file);
  if (file.mapping && offset + amount <= file.readable) {
    *page = const_cast<char*>(file.mapping->base + offset);
    ++file.fetched;
  }
  return SQLITE_OK;
}

int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  MappedFile& file = mapped(f);
  if (!file.served) {
    return io(f).iVersion >= 3 ? io(f).xUnfetch(file.platform, offset, page) : SQLITE_OK;
  }
  if (page != nullptr) {
    --file.fetched;
  } else {
    // The file may have changed size since: look again at the next fetch.
    file.mapping.reset();
    file.readable = 0;
  }
  return SQLITE_OK;
}

int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const int rc = io(f).xShmMap(platform(f), region, size, extend, out);
  if (rc == SQLITE_OK && region == 0 && *out != nullptr && mapped(f).served) {
    mapped(f).logIndex = static_cast<const volatile std::uint32_t*>(*out);
  }
  return rc;
}

int closeFile(sqlite3_file* f) {
  MappedFile& file = mapped(f);
  const int rc = file.platform->pMethods != nullptr ? io(f).xClose(file.platform) : SQLITE_OK;
  file.~MappedFile();
  return rc;
}

int fileControl(sqlite3_file* f, int op, void* arg) {
  // The map's own reach applies; the platform's file must not map the file a second time.
  if (op == SQLITE_FCNTL_MMAP_SIZE && mapped(f).served) return SQLITE_OK;
  return io(f).xFileControl(platform(f), op, arg);
}

sqlite3_io_methods fileMethods() {
  sqlite3_io_methods m{};
  m.iVersion = 3;
  m.xClose = closeFile;
  m.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    return io(f).xRead(platform(f), out, n, at);
  };
  m.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
    return io(f).xWrite(platform(f), in, n, at);
  };
  m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
    return io(f).xTruncate(platform(f), size);
  };
  m.xSync = [](sqlite3_file* f, int flags) { return io(f).xSync(platform(f), flags); };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
    return io(f).xFileSize(platform(f), size);
  };
  m.xLock = [](sqlite3_file* f, int level) { return io(f).xLock(platform(f), level); };
  m.xUnlock = [](sqlite3_file* f, int level) { return io(f).xUnlock(platform(f), level); };
  m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
    return io(f).xCheckReservedLock(platform(f), out);
  };
  m.xFileControl = fileControl;
  m.xSectorSize = [](sqlite3_file* f) { return io(f).xSectorSize(platform(f)); };
  m.xDeviceCharacteristics = [](sqlite3_file* f) {
    return io(f).xDeviceCharacteristics(platform(f));
  };
  m.xShmMap = shmMap;
  m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    return io(f).xShmLock(platform(f), offset, n, flags);
  };
  m.xShmBarrier = [](sqlite3_file* f) { io(f).xShmBarrier(platform(f)); };
  m.xShmUnmap = [](sqlite3_file* f, int remove) {
    mapped(f).logIndex = nullptr;
    return io(f).xShmUnmap(platform(f), remove);
  };
  m.xFetch = fetch;
  m.xUnfetch = unfetch;
  return m;
}

State& stateOf(sqlite3_vfs* vfs) {
  return *static_cast<State*>(vfs->pAppData);
}
sqlite3_vfs* platformOf(sqlite3_vfs* vfs) {
  return stateOf(vfs).platform;
}

int openFile(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  State& state = stateOf(vfs);
  auto* file = new (f) MappedFile{};
  file->state = &state;
  file->platform = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kPlatformOffset);
  const int rc = state.platform->xOpen(state.platform, name, file->platform, flags, outFlags);
  if (file->platform->pMethods == nullptr) {
    // Nothing to close: the library will not call back for this file.
    file->~MappedFile();
    f->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->pMethods = &state.methods;
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    attach(*file, name);
  }
  return rc;
}

// The file system's other calls go to the platform's.
void forwardVfs(sqlite3_vfs& vfs, const sqlite3_vfs& platform) {
  vfs.iVersion = std::min(platform.iVersion, 3);
  vfs.szOsFile = static_cast<int>(kPlatformOffset) + platform.szOsFile;
  vfs.mxPathname = platform.mxPathname;
  vfs.xOpen = openFile;
  vfs.xDelete = [](sqlite3_vfs* v, const char* name, int syncDir) {
    return platformOf(v)->xDelete(platformOf(v), name, syncDir);
  };
  vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
    return platformOf(v)->xAccess(platformOf(v), name, flags, out);
  };
  vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
    return platformOf(v)->xFullPathname(platformOf(v), name, n, out);
  };
  vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) {
    return platformOf(v)->xDlOpen(platformOf(v), name);
  };
  vfs.xDlError = [](sqlite3_vfs* v, int n, char* out) {
    platformOf(v)->xDlError(platformOf(v), n, out);
  };
  vfs.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
    return platformOf(v)->xDlSym(platformOf(v), handle, symbol);
  };
  vfs.xDlClose = [](sqlite3_vfs* v, void* handle) {
    platformOf(v)->xDlClose(platformOf(v), handle);
  };
  vfs.xRandomness = [](sqlite3_vfs* v, int n, char* out) {
    return platformOf(v)->xRandomness(platformOf(v), n, out);
  };
  vfs.xSleep = [](sqlite3_vfs* v, int micros) {
    return platformOf(v)->xSleep(platformOf(v), micros);
  };
  vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) {
    return platformOf(v)->xCurrentTime(platformOf(v), out);
  };
  vfs.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
    return platformOf(v)->xGetLastError(platformOf(v), n, out);
  };
  if (vfs.iVersion >= 2) {
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return platformOf(v)->xCurrentTimeInt64(platformOf(v), out);
    };
  }
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
      return platformOf(v)->xSetSystemCall(platformOf(v), name, call);
    };
    vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* name) {
      return platformOf(v)->xGetSystemCall(platformOf(v), name);
    };
    vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* name) {
      return platformOf(v)->xNextSystemCall(platformOf(v), name);
    };
  }
}

}  // namespace

Result<std::shared_ptr<SharedMap>> SharedMap::create() {
  auto bound = api();
  if (!bound) return fail(bound.error());
  const Api& lib = **bound;
  if (lib.vfs_find == nullptr || lib.vfs_register == nullptr || lib.vfs_unregister == nullptr) {
    return fail(libraryName() + " cannot take another file system");
  }
  sqlite3_vfs* platform = lib.vfs_find(nullptr);
  if (platform == nullptr) return fail(libraryName() + " has no file system");

  auto state = std::make_unique<State>();
  state->api = &lib;
  state->platform = platform;
  state->methods = fileMethods();
  state->name = fmt::format("scanlume-shared-map-{}", static_cast<const void*>(state.get()));
  forwardVfs(state->vfs, *platform);
  state->vfs.zName = state->name.c_str();
  state->vfs.pAppData = state.get();
  if (const int rc = lib.vfs_register(&state->vfs, 0); rc != SQLITE_OK) {
    return fail(fmt::format("sqlite code {}: registering the shared map", rc));
  }
  return std::shared_ptr<SharedMap>(new SharedMap(std::move(state)));
}

SharedMap::SharedMap(std::unique_ptr<State> state) : state_(std::move(state)) {}

SharedMap::~SharedMap() {
  state_->api->vfs_unregister(&state_->vfs);
}

const std::string& SharedMap::vfsName() const {
  return state_->name;
}

Result<void> SharedMap::preload(const std::string& path, std::stop_token stop) {
  State& state = *state_;
  std::int64_t size = 0;
  std::shared_ptr<const Mapping> mapping;
  {
    sync::Lock lock(state.mu);
    const bool known = state.file.has_value();
    if (!serve(state, path.c_str())) {
      if (known) return fail("the shared map serves another file");
      return fail(systemError("open", path));
    }
    struct stat info {};
    if (::fstat(state.fd, &info) != 0) {
      return fail(systemError("stat", path));
    }
    size = info.st_size;
    // The map its connections read through already, when it reaches far enough: a second map
    // of the same pages would count them twice in the process's resident size.
    if (!state.current || state.current->length < size) {
      auto made = mapFile(state.fd, size);
      if (!made) return fail(systemError("map", path));
      state.current = std::move(made);
    }
    mapping = state.current;
  }
  // Page tables filled by the kernel in one call per piece cost far less than a fault per page
  // later; a kernel without the call reads the file ahead instead.
  char* base = const_cast<char*>(mapping->base);
  for (std::int64_t at = 0; at < size && !stop.stop_requested(); at += kPopulatePiece) {
    const auto length = static_cast<std::size_t>(std::min(kPopulatePiece, size - at));
    if (::madvise(base + at, length, MADV_POPULATE_READ) != 0) {
      (void)::madvise(base + at, static_cast<std::size_t>(size - at), MADV_WILLNEED);
      break;
    }
  }
  return {};
}

std::optional<LogPosition> SharedMap::logPosition(sqlite3_file* f) {
  const volatile std::uint32_t* index = mapped(f).logIndex;
  if (index == nullptr) return std::nullopt;
  LogPosition position;
  // A commit rewrites the header before it counts as done: acquire loads, so that what
  // follows reads no older state (and ThreadSanitizer, which knows no fences, sees the order).
  for (std::size_t i = 0; i < position.header.size(); ++i) {
    position.header[i] = __atomic_load_n(index + i, __ATOMIC_ACQUIRE);
  }
  return position;
}

}  // namespace scanlume::sqlite
