/*
 * Checks the package table and the functions that choose ids from a package list, with small JSON
 * texts standing in for a device's answer. The lists mix plain entries with padded names, repeats
 * and states that are not booleans. Results are compared whole and in order, so a change of order
 * fails as well.
 */
#include "manager/tooling/apps/recommended_apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/json/json.h"

namespace scanlume::manager {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

PackagesByName listOf(std::string_view packages) {
  return packagesByName(json::parse(packages).value());
}

TEST(RecommendedPackages, AreFiftyOneDistinctIdsWithoutTheSystemsOwnApps) {
  // A repeated id would leave the set smaller than the table, which is how the size check finds
  // it.
  const std::set<std::string_view> distinct(kRecommendedPackages.begin(),
                                            kRecommendedPackages.end());
  EXPECT_EQ(distinct.size(), kRecommendedPackages.size());
  for (std::string_view own :
       {"net.christianbeier.droidvnc_ng", "com.scanlume.agent", "com.scanlume.client"}) {
    EXPECT_FALSE(distinct.contains(own)) << own;
  }
}

TEST(PackagesToDisable, ChoosesEnabledTableAppsInTableOrder) {
  // Vending comes first here but last in the result, since table order decides. The second
  // calculator2 entry replaces the first and so counts as enabled; egg has the text "true" and
  // deskclock no state, so both count as off.
  const PackagesByName byName = listOf(R"([
    {"name": "com.android.vending", "enabled": true},
    {"name": " com.google.android.youtube ", "enabled": true},
    {"name": "com.android.chrome", "enabled": false},
    {"name": "com.android.egg", "enabled": "true"},
    {"name": "com.android.deskclock"},
    {"name": "com.scanlume.agent", "enabled": true},
    {"name": "net.christianbeier.droidvnc_ng", "enabled": true},
    {"name": "com.android.calculator2", "enabled": false},
    {"name": "com.android.calculator2", "enabled": true},
    {"name": null, "enabled": true},
    "com.google.android.gm"
  ])");
  EXPECT_THAT(
      packagesToDisable(byName),
      ElementsAre("com.google.android.youtube", "com.android.calculator2", "com.android.vending"));
}

TEST(PackagesToDisable, NothingWhenEveryTableAppIsAbsentOrOff) {
  EXPECT_THAT(packagesToDisable(listOf(R"([{"name":"com.android.chrome","enabled":false}])")),
              IsEmpty());
  // The object itself is passed instead of its "packages" array, so the index comes out empty.
  EXPECT_THAT(packagesToDisable(packagesByName(json::parse(R"({"packages":[]})").value())),
              IsEmpty());
}

TEST(DifferingPackages, ListsOnlyPresentPackagesInAnotherStateSorted) {
  const PackagesByName byName = listOf(R"([
    {"name": "com.z.still.on", "enabled": true},
    {"name": "com.a.still.on", "enabled": true},
    {"name": "com.off", "enabled": false},
    {"name": "com.unknown.state", "enabled": null}
  ])");
  // A null state counts as off and already matches the wanted false, while com.missing is not on
  // the device; neither may be listed.
  const std::map<std::string, bool> wanted = {{"com.z.still.on", false},
                                              {"com.a.still.on", false},
                                              {"com.off", false},
                                              {"com.unknown.state", false},
                                              {"com.missing", false}};
  EXPECT_THAT(differingPackages(byName, wanted), ElementsAre("com.a.still.on", "com.z.still.on"));
}

TEST(ApplyPackagesBody, SendsUniqueSortedIdsOrNothing) {
  EXPECT_FALSE(applyPackagesBody("R52W", "disable", {" ", ""}).has_value());
  // Trimming comes before the removal of repeats, so " com.b" and "com.b " leave one com.b.
  const auto body = applyPackagesBody("R52W", "disable", {" com.b", "com.a", "com.b ", ""});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(json::write(*body),
            R"({"serial":"R52W","action":"disable","packages":["com.a","com.b"]})");
}

}  // namespace
}  // namespace scanlume::manager
