#pragma once

// What each room of the desktop manager registers on the manager's router (manager.h). Rows of
// the route table whose work is not built yet answer from the pending room: behind the same
// guard, with one JSON error.

#include "manager/front/manager.h"

namespace scanlume::manager {

// Core: /api/ (every other path beneath it), passed to the manager core.
void registerCoreRoutes(Manager& manager);
// Page: / (the page and its pictures), /api/manager/logs.
void registerPageRoutes(Manager& manager);
// Jobs: /api/job; ids this process does not hold go on to the manager core.
void registerJobRoutes(Manager& manager);
// Shell services: /api/open-url, /api/manager/log/open, /api/ui/select-folder.
void registerShellRoutes(Manager& manager);
// 1C: /api/1c/bases, /api/1c/install/start, /api/1c/install/open.
void registerOneCRoutes(Manager& manager);
// Theme: /api/ui/theme.
void registerThemeRoutes(Manager& manager);
// Delivery: /api/delivery/status, /api/delivery/activate, /api/delivery/disconnect, /api/source.
void registerDeliveryRoutes(Manager& manager);
// Components: /api/components, /api/components/sync.
void registerComponentRoutes(Manager& manager);
// Self-update: /api/manager-update/check, preference, install and status.
void registerUpdateRoutes(Manager& manager);
// Device tools: /api/fleet/status, /api/fleet/client-update/start and /stop, /api/device/name.
void registerDeviceToolRoutes(Manager& manager);
// Android terminals: /api/device/probe-v2.
void registerAndroidRoutes(Manager& manager);
// MK500: /api/wince/status, name, install-wmdc, deploy and open-cerhost.
void registerWinceRoutes(Manager& manager);
// Preparation: /api/install-v2, /api/device/agent-repair.
void registerPreparationRoutes(Manager& manager);

}  // namespace scanlume::manager
