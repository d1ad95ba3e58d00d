// Two programs claim from one inbox at the same time, as the connector and a second worker
// process would: every row goes to exactly one of them and lock waits never surface as errors.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/managerstore/store_test_support.h"
#include "testing/support/child_test.h"
#include "testing/support/eventually.h"

namespace scanlume::managerstore {
namespace {

using testsupport::ChildTest;

constexpr int kRows = 400;

// Run only as a child: claims until the topic has nothing pending, printing each claimed id.
TEST(InboxClaimChild, ClaimUntilEmpty) {
  auto store = OpenManagerStore(std::getenv("SCANLUME_TEST_DATA"));
  ASSERT_TRUE(store) << store.error().message;
  const std::string owner = std::getenv("SCANLUME_TEST_OWNER");
  // Start together: each says it is ready and waits for the other.
  const std::filesystem::path data = std::getenv("SCANLUME_TEST_DATA");
  std::ofstream(data / ("ready-" + owner)).flush();
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return std::filesystem::exists(data / "ready-first") &&
               std::filesystem::exists(data / "ready-second");
      },
      testsupport::kPatience, std::chrono::milliseconds(1)))
      << "the other claimer never started";
  for (;;) {
    auto claimed = (*store)->ClaimInbox("orders", owner, std::chrono::minutes(5));
    if (!claimed) {
      std::cout << "error=[" << claimed.error().message << "]\n";
      FAIL() << claimed.error().message;
    }
    if (!*claimed) break;
    std::cout << "claim=[" << (*claimed)->id << "]\n";
    // A worker handles what it claimed before it claims again. Without this pause a claimer
    // in a tight loop can keep the other past its lock wait on a loaded machine, since
    // SQLite's lock waits are not fair.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::string> claimsIn(const std::string& output) {
  std::vector<std::string> ids;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("claim=[") && line.ends_with("]"))
      ids.push_back(line.substr(7, line.size() - 8));
  }
  return ids;
}

TEST(CrossProcess, TwoProcessesClaimEveryRowExactlyOnce) {
  testsupport::TempDir dir(testsupport::memoryBackedBase());
  const std::string dataDir = dir.path().string();
  auto store = OpenManagerStore(dataDir);
  ASSERT_TRUE(store) << store.error().message;
  {
    auto queue = sqlite::Database::open((*store)->queuePath());
    ASSERT_TRUE(queue);
    auto tx = queue->begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < kRows; ++i) {
      const std::string id = "cmd-" + std::to_string(i);
      ASSERT_TRUE(
          tx->exec("INSERT INTO inbox(id,topic,operation_key,payload,created_at,updated_at) "
                   "VALUES(?,'orders',?,'{}',?,?)",
                   id, id, i, i));
    }
    ASSERT_TRUE(tx->commit());
  }

  ChildTest first("InboxClaimChild.ClaimUntilEmpty",
                  {{"SCANLUME_TEST_DATA", dataDir}, {"SCANLUME_TEST_OWNER", "first"}});
  ChildTest second("InboxClaimChild.ClaimUntilEmpty",
                   {{"SCANLUME_TEST_DATA", dataDir}, {"SCANLUME_TEST_OWNER", "second"}});
  const auto firstOutcome = first.wait();
  const auto secondOutcome = second.wait();
  ASSERT_EQ(firstOutcome.exitCode, 0) << firstOutcome.output;
  ASSERT_EQ(secondOutcome.exitCode, 0) << secondOutcome.output;

  const auto firstIds = claimsIn(firstOutcome.output);
  const auto secondIds = claimsIn(secondOutcome.output);
  std::set<std::string> all(firstIds.begin(), firstIds.end());
  all.insert(secondIds.begin(), secondIds.end());
  EXPECT_EQ(firstIds.size() + secondIds.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ((*store)->QueueStatus().inboxClaimed, kRows);
  // SQLite's lock waits are not fair: a claimer in a tight loop may take nearly every row.
  RecordProperty("first_claims", static_cast<int>(firstIds.size()));
  RecordProperty("second_claims", static_cast<int>(secondIds.size()));
}

}  // namespace
}  // namespace scanlume::managerstore
