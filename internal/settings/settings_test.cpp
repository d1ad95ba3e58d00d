/*
 * Checks that a set, non-empty environment variable beats the compiled default, by rewriting one
 * process-wide variable between reads of the same constant, and that a setting cannot be printed.
 */
#include "internal/settings/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>

namespace scanlume::settings {
namespace {

// The name must come from a literal: its data() goes to setenv and unsetenv, which need the
// terminating zero.
inline constexpr Setting kTestPin{"SCANLUME_SETTINGS_TEST_PIN", "5807"};

// Values are often secrets: printing one must not compile.
static_assert(!fmt::is_formattable<Setting>::value);
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};
static_assert(!Streamable<Setting>);

TEST(Setting, EnvironmentOverridesTheDefault) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string_view value;
    bool overridden;
  };
  const Case cases[] = {
      {nullptr, "5807", false},
      {"", "5807", false},  // an empty variable does not blank a PIN
      {"1234", "1234", true},
      {" 42 ", " 42 ", true},
  };
  for (const auto& c : cases) {
    if (c.env == nullptr) {
      ::unsetenv(kTestPin.envName().data());
    } else {
      ::setenv(kTestPin.envName().data(), c.env, 1);
    }
    // A null env must not be streamed as a C string, so the unset case prints a label.
    EXPECT_EQ(kTestPin.value(), c.value) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(kTestPin.overridden(), c.overridden);
  }
  ::unsetenv(kTestPin.envName().data());
}

}  // namespace
}  // namespace scanlume::settings
