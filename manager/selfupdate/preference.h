#pragma once

// The administrator's answer to an update offer, kept in "manager-update-state.json" of the
// data folder: "later" hides the offer of that version for 72 hours, "ignore" hides it for good.

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/errors/error.h"
#include "internal/json/binding.h"
#include "manager/shell/data/data_folder.h"

namespace scanlume::manager {

struct UpdatePreference {
  std::string remind_version{};
  std::int64_t remind_after_unix = 0;
  std::string ignored_version{};

  static constexpr auto jsonFields() {
    return json::fields(
        json::field("remind_version", &UpdatePreference::remind_version, json::kOmitEmpty),
        json::field("remind_after_unix", &UpdatePreference::remind_after_unix, json::kOmitEmpty),
        json::field("ignored_version", &UpdatePreference::ignored_version, json::kOmitEmpty));
  }
};

std::filesystem::path updatePreferencePath(const DataFolder& folder);

// Empty values when the file is missing or does not decode.
UpdatePreference loadUpdatePreference(const DataFolder& folder);

// Replaces the file in one step (indented JSON, mode 0600); the previous file stays on failure.
Result<void> saveUpdatePreference(const DataFolder& folder, const UpdatePreference& preference);

}  // namespace scanlume::manager
