#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/catalogdb/test_support.h"

namespace scanlume::catalogdb {
namespace {

using testing::item;

// The check of the file's pages after an open is held while it runs, until whatever ends it
// comes: a full landing, or the store closing. Neither waits for the check, and a check cut
// short finds no damage.
class PageCheckTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    std::vector<api2::Product> items;
    for (int i = 0; i < 500; ++i) {
      items.push_back(item("old" + std::to_string(i), {std::to_string(100000 + i)}));
    }
    loadSnapshot(items, 50);
    store_.reset();
    open({.whileChecking = [this](std::stop_token stop) { holdFirstCheck(stop); },
          .checkEnded = [this](const Result<void>& checked) {
            std::call_once(ended_, [&] { firstEnd_.set_value(checked); });
          }});
    running_.get_future().wait();
  }

  // The first check of the store opened above stays in its run until it is told to end.
  void holdFirstCheck(std::stop_token stop) {
    if (held_) return;
    held_ = true;
    running_.set_value();
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait(lock, stop, [] { return false; });
  }

  Result<void> firstCheck() { return firstEnd_.get_future().get(); }

  bool held_ = false;  // on the check's thread only
  std::promise<void> running_;
  // Only the first end counts: the check of the file a swap opens runs to its end.
  std::promise<Result<void>> firstEnd_;
  std::once_flag ended_;
};

TEST_F(PageCheckTest, AFullLandingDuringTheCheckEndsIt) {
  loadSnapshot({item("new", {"200"})}, 100);
  const Result<void> checked = firstCheck();
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is(ErrorKind::aborted)) << checked.error().message;
  EXPECT_TRUE(lookup("200").Found);
  EXPECT_FALSE(lookup("100000").Found);
  EXPECT_EQ(store().Status().LastError, "");
}

TEST_F(PageCheckTest, AStopDuringTheCheckEndsIt) {
  ASSERT_TRUE(store().Close());
  const Result<void> checked = firstCheck();
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is(ErrorKind::aborted)) << checked.error().message;
}

}  // namespace
}  // namespace scanlume::catalogdb
