#pragma once

// A DataHub in a scratch folder, on a clock the test moves by hand.

#include <gtest/gtest.h>

#include <memory>

#include "internal/clock/manual_clock.h"
#include "internal/managerstore/managerstore.h"
#include "testing/support/temp_dir.h"

namespace scanlume::managerstore {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open()); }

  void open() {
    auto opened = OpenManagerStore(dataDir(), clock_);
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }

  void reopen() {
    ASSERT_TRUE(store_->Close());
    store_.reset();
    open();
  }

  std::string dataDir() const { return dir_.path().string(); }
  std::int64_t nowSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(clock_.now()).time_since_epoch().count();
  }

  // A second connection on a DataHub file, for looking at rows the store does not hand out.
  sqlite::Database raw(const std::string& path) {
    auto db = sqlite::Database::open(path);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }

  // The first column of the first row, as text ("<none>" without a row).
  static std::string scalar(sqlite::Database& db, std::string_view sql) {
    auto rows = db.query(sql);
    if (!rows) return "error: " + rows.error().message;
    auto more = rows->next();
    if (!more) return "error: " + more.error().message;
    return *more ? rows->string(0) : "<none>";
  }

  testsupport::TempDir dir_;
  clock::ManualClock clock_;
  std::unique_ptr<ManagerStore> store_;
};

}  // namespace scanlume::managerstore
