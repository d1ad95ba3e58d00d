#pragma once

// A small filesystem of the test's own, for what a program does on a full disk: a tmpfs mounted
// in a mount namespace private to one thread of the test, so that nothing outside it, not even
// the test's other threads, sees the mount.
//
//   if (auto why = testsupport::smallDiskUnavailable()) GTEST_SKIP() << *why;
//   auto failed = testsupport::onSmallDisk(4 << 20, [](const std::filesystem::path& disk) { ... });
//   EXPECT_FALSE(failed) << *failed;

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace scanlume::testsupport {

// Why this process cannot make one (it needs root, or a user namespace that maps the caller to
// root), tried on a thread that ends at once; nullopt when it can.
std::optional<std::string> smallDiskUnavailable();

// Runs `body` on a thread of its own, with a tmpfs of `bytes` mounted at the folder it is given;
// the threads `body` starts see the same mount. The mount goes with the thread. Says why when
// the mount could not be made (and `body` did not run).
std::optional<std::string> onSmallDisk(
    std::size_t bytes, const std::function<void(const std::filesystem::path&)>& body);

// Makes the small disk mounted at `disk` refuse every write from now on (EROFS), as a disk the
// system turned read-only; on the thread that runs onSmallDisk's body. Says why it could not.
std::optional<std::string> remountReadOnly(const std::filesystem::path& disk);

// Writes the file until the filesystem that holds it has no byte left; false when a write fails
// otherwise.
bool fillDisk(const std::filesystem::path& file);

}  // namespace scanlume::testsupport
