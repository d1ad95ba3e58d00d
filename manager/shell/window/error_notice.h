#pragma once

// What stands for the window's message box: one line on standard error and, when a setting
// names a desktop notification program, a notification from it.

#include <string>

#include "internal/settings/settings.h"

namespace scanlume::manager {

// Run with the title "Corvel Manager" and the text as its two arguments (notify-send, say);
// none by default.
inline constexpr settings::Setting kErrorNotifier{"SCANLUME_MANAGER_NOTIFIER", ""};

// Shows the failure, through `notifier` when it names a program (kErrorNotifier, read once at
// the start); does not wait for the notification program.
void showErrorNotice(const std::string& notifier, const std::string& text);

}  // namespace scanlume::manager
