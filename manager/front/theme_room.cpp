/*
 * Binds the theme path to a handler built on manager.themes.
 */
#include "manager/front/rooms.h"

namespace scanlume::manager {

void registerThemeRoutes(Manager& manager) {
  manager.router.handle("/api/ui/theme", themeRoute(manager.themes));
}

}  // namespace scanlume::manager
