/*
 * Checks how identifiers are derived, kept and replaced, and that separate processes arrive at the
 * same ones. Most tests call EnsureIdentity directly on a test data folder and compare with a
 * digest computed here. Those that need a fresh process, for a race on the seed or for another
 * registry, start IdentityChild.Run as a child and read the values it prints.
 */
#include "internal/runtimecfg/identity.h"

#include <cstdlib>
#include <iostream>

#include "internal/crypto/crypto.h"
#include "internal/platform/host_name.h"
#include "internal/platform/registry.h"
#include "internal/runtimecfg/test_support.h"
#include "testing/support/child_test.h"

namespace scanlume::runtimecfg {
namespace {

using testing::DataDirTest;
namespace fs = std::filesystem;

// Spells the hashed message out by hand instead of calling machineDigest, so a change to its
// layout fails the tests.
std::string expectedDigest(std::string_view seed) {
  return crypto::sha256(std::string(seed) + "|" + platform::computerName() + "|windows|amd64|" +
                        machineMaterial());
}

// The data folder a child works on.
constexpr std::string_view kChildDataDir = "SCANLUME_IDENTITY_TEST_DATA";

// Run only as a child by the tests below: derives the identity of the data folder and reports
// what it found.
TEST(IdentityChild, Run) {
  RuntimeConfig config;
  auto ensured = EnsureIdentity(config, std::getenv(std::string(kChildDataDir).c_str()));
  // On failure the error message takes the identifier's place, so the parent's check of the length
  // shows it.
  std::cout << "installation=[" << (ensured ? config.installation_id : ensured.error().message)
            << "]\nmaterial=[" << machineMaterial() << "]\n";
}

struct ChildResult {
  std::string installationId;
  std::string material;
};

// Waits for the child to end before reading its output; a failed child shows that output in full.
ChildResult finish(testsupport::ChildTest& child) {
  const auto outcome = child.wait();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  return {testsupport::reported(outcome.output, "installation"),
          testsupport::reported(outcome.output, "material")};
}

class IdentityTest : public DataDirTest {};

TEST_F(IdentityTest, DerivesBothIdentifiersFromANewSeed) {
  // With a umask of 0 no permission bits are masked off, so the 0600 checked below is the mode the
  // code itself asked for.
  testing::UmaskScope scope(0);
  RuntimeConfig config;
  // A stale name shows that hostname is refreshed even when it is already filled in.
  config.hostname = "old name";
  ASSERT_TRUE(EnsureIdentity(config, dir_).has_value());
  EXPECT_EQ(config.hostname, platform::computerName());
  const std::string seed = get("machine.seed");
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_EQ(modeOf("machine.seed"), 0600u);
  const std::string digest = expectedDigest(seed);
  EXPECT_EQ(machineDigest(seed, platform::computerName()), digest);
  EXPECT_EQ(config.machine_id, crypto::hexEncode(digest.substr(0, 16)));
  EXPECT_EQ(config.installation_id, "mgr-" + crypto::hexEncode(digest.substr(0, 20)));
  // 4 characters of "mgr-" and 40 hex digits.
  ASSERT_EQ(config.installation_id.size(), 44u);
  EXPECT_EQ(config.installation_id.substr(4, 32), config.machine_id);
  // No temporary file may stay behind beside the seed.
  EXPECT_EQ(named(".machine.seed").size() + named("machine.seed.").size(), 0u);

  // An empty record on the same folder stands for another program: it must reuse the seed, not
  // make a new one.
  RuntimeConfig again;
  ASSERT_TRUE(EnsureIdentity(again, dir_).has_value());
  EXPECT_EQ(again.installation_id, config.installation_id);
  EXPECT_EQ(get("machine.seed"), seed);
}

TEST_F(IdentityTest, ShortSeedIsReplacedLongSeedUsedWhole) {
  // 10 bytes are below the minimum of 16.
  put("machine.seed", std::string(10, 's'));
  RuntimeConfig config;
  ASSERT_TRUE(EnsureIdentity(config, dir_).has_value());
  EXPECT_EQ(get("machine.seed").size(), 32u);
  EXPECT_NE(get("machine.seed"), std::string(10, 's'));

  // 64 bytes are more than a new seed has, yet all of them go into the digest.
  const std::string longSeed(64, 'L');
  put("machine.seed", longSeed);
  RuntimeConfig other;
  ASSERT_TRUE(EnsureIdentity(other, dir_).has_value());
  EXPECT_EQ(other.machine_id, crypto::hexEncode(expectedDigest(longSeed).substr(0, 16)));
}

TEST_F(IdentityTest, IdentifiersAreKeptOrReplacedTogether) {
  RuntimeConfig kept;
  kept.installation_id = "mgr-kept";
  kept.machine_id = "kept";
  ASSERT_TRUE(EnsureIdentity(kept, dir_).has_value());
  EXPECT_EQ(kept.installation_id, "mgr-kept");
  EXPECT_EQ(kept.machine_id, "kept");
  EXPECT_EQ(kept.hostname, platform::computerName());
  // The seed is created even when both identifiers are already there and nothing is derived from
  // it.
  EXPECT_TRUE(exists("machine.seed"));

  RuntimeConfig half;
  // Only machine_id is missing, but keeping "mgr-old" would pair identifiers from different
  // digests, so both are replaced.
  half.installation_id = "mgr-old";
  ASSERT_TRUE(EnsureIdentity(half, dir_).has_value());
  const std::string digest = expectedDigest(get("machine.seed"));
  EXPECT_EQ(half.machine_id, crypto::hexEncode(digest.substr(0, 16)));
  EXPECT_EQ(half.installation_id, "mgr-" + crypto::hexEncode(digest.substr(0, 20)));
}

TEST_F(IdentityTest, UncreatableDataFolderChangesNothing) {
  // A plain file where a parent folder is needed makes EnsureDataDir fail, which happens before
  // hostname is touched.
  put("blocker", "a file");
  RuntimeConfig config;
  config.hostname = "unchanged";
  EXPECT_FALSE(EnsureIdentity(config, path("blocker/data")).has_value());
  EXPECT_EQ(config.hostname, "unchanged");
  EXPECT_EQ(config.installation_id, "");
}

// Programs starting together on a fresh data folder agree on one seed and so on one identity.
TEST_F(IdentityTest, TwoProcessesDeriveTheSameIdentity) {
  for (int round = 0; round < 2; ++round) {
    // Each round starts without a seed, so both children may find it missing and compete to create
    // it.
    fs::remove(path("machine.seed"));
    // Both children are set up before either is waited for, so that their runs can overlap.
    testsupport::ChildTest a("IdentityChild.Run", {{std::string(kChildDataDir), dir_.string()}});
    testsupport::ChildTest b("IdentityChild.Run", {{std::string(kChildDataDir), dir_.string()}});
    ChildResult resultA = finish(a);
    ChildResult resultB = finish(b);
    // Two children failing alike would print equal messages; the length check rules that out
    // before the comparison.
    ASSERT_EQ(resultA.installationId.size(), 44u) << resultA.installationId;
    EXPECT_EQ(resultA.installationId, resultB.installationId);
    // This process, coming later, must read the seed the children settled on.
    RuntimeConfig here;
    ASSERT_TRUE(EnsureIdentity(here, dir_).has_value());
    EXPECT_EQ(here.installation_id, resultA.installationId);
  }
}

// Each case needs a child of its own, because machineMaterial keeps its first result for the life
// of the process.
TEST_F(IdentityTest, MachineMaterialComesFromTheRegistryLowerCased) {
  struct Case {
    const char* registry;
    const char* material;
  };
  // One usable value with blanks and capitals, then a missing value, an empty one and one that is
  // no string, which all lead to the fallback text.
  const std::vector<Case> cases = {
      {R"({"SOFTWARE\\Microsoft\\Cryptography": {"MachineGuid": " 3F2504E0-4F89-11D3 "}})",
       "3f2504e0-4f89-11d3"},
      {R"({"SOFTWARE\\Microsoft\\Cryptography": {}})", "machine-material-unavailable"},
      {R"({"SOFTWARE\\Microsoft\\Cryptography": {"MachineGuid": ""}})",
       "machine-material-unavailable"},
      {R"({"SOFTWARE\\Microsoft\\Cryptography": {"MachineGuid": 17}})",
       "machine-material-unavailable"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    // Only the registry changes between cases; the seed made by the first child stays in the
    // folder for the others.
    put("registry.json", c.registry);
    testsupport::ChildTest child(
        "IdentityChild.Run",
        {{std::string(kChildDataDir), dir_.string()},
         {std::string(platform::kRegistryFile.envName()), path("registry.json").string()}});
    ChildResult result = finish(child);
    EXPECT_EQ(result.material, c.material);
    ids.push_back(result.installationId);
  }
  // The same seed and name with another material give another identity.
  EXPECT_NE(ids[0], ids[1]);
  // Both cases fall back to the same material, so their identifiers match.
  EXPECT_EQ(ids[1], ids[2]);
}

}  // namespace
}  // namespace scanlume::runtimecfg
