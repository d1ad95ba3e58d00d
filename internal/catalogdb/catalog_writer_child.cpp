// For the catalog tests: another program that writes the catalog, as the manager core saves
// its price slots. It opens the catalog at $SCANLUME_TEST_CATALOG as a writer and, once its
// first connection holds the file but has read nothing of it yet (where an open is slowest to
// notice a rename), says "opened" and waits for the file <catalog>.go to appear; then it writes
// the slots, says "written" and ends.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/deadline.h"
#include "internal/sqlitedriver/library.h"

namespace {

sqlite3_vfs* platform = nullptr;
sqlite3_vfs pausing{};
std::string go;
bool paused = false;

int openPausing(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  const int rc = platform->xOpen(platform, name, file, flags, out);
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) != 0 && !paused) {
    paused = true;
    std::printf("opened\n");
    std::fflush(stdout);
    while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return rc;
}

bool installPausing() {
  auto api = scanlume::sqlite::api();
  if (!api || !(*api)->vfs_find || !(*api)->vfs_register) return false;
  platform = (*api)->vfs_find(nullptr);
  if (platform == nullptr) return false;
  pausing = *platform;
  pausing.pNext = nullptr;
  pausing.zName = "scanlume-pausing";
  pausing.xOpen = openPausing;
  return (*api)->vfs_register(&pausing, 1) == SQLITE_OK;
}

}  // namespace

int main() {
  using namespace scanlume;
  const char* path = std::getenv("SCANLUME_TEST_CATALOG");
  if (path == nullptr) return 2;
  go = std::string(path) + ".go";
  if (!installPausing()) return 3;
  auto store = catalogdb::OpenCatalog(
      path, {.role = catalogdb::OpenerRole::writer, .sharedMap = false});
  if (!store) {
    std::printf("open failed: %s\n", store.error().message.c_str());
    return 1;
  }
  auto saved = (*store)->SavePriceTypeSlots(
      clock::Deadline(clock::systemClock(), std::chrono::seconds(10)),
      {.price_type_1_id = "promo", .price_type_1_name = "Акция"});
  if (!saved) {
    std::printf("write failed: %s\n", saved.error().message.c_str());
    return 1;
  }
  if (auto closed = (*store)->Close(); !closed) return 1;
  std::printf("written\n");
  return 0;
}
