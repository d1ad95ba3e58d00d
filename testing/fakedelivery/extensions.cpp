/*
 * Serves a list of extension entries and a set of files, both set by the test. The route handlers
 * and the object share one State through a shared_ptr, so later changes show in the next answers
 * and the handlers keep the State alive by themselves. Entries and files are not checked against
 * each other: a download_url works only if addFile() was given its path.
 */
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/extensions.h"

namespace scanlume::fakedelivery {

ExtensionCatalog::ExtensionCatalog(Service& service) {
  service.route(
      std::string(kExtensionCatalogPath), Credentials::none, [state = state_](const Call&) {
        sync::Lock lock(state->mu);
        return jsonReply(200, json::Value::object({{"ok", true}, {"extensions", state->entries}}));
      });
  service.route(std::string(kExtensionFilesPath), Credentials::none,
                [state = state_](const Call& call) -> Reply {
                  // The lock stays until the reply is built, because `content` and `name` refer
                  // into the map. The lookup takes the full request path, prefix included.
                  sync::Lock lock(state->mu);
                  auto found = state->files.find(call.path);
                  if (found == state->files.end()) return {.status = 404, .body = "no such file"};
                  const auto& [content, name] = found->second;
                  return {.status = 200,
                          .body = content,
                          .contentType = "application/octet-stream",
                          .headers = {{"Content-Disposition", "attachment; filename=" + name}}};
                });
}

// Replaces the whole list; nothing is merged with the earlier entries.
void ExtensionCatalog::setEntries(json::Array entries) {
  sync::Lock lock(state_->mu);
  state_->entries = std::move(entries);
}

void ExtensionCatalog::addFile(std::string path, std::string content, std::string fileName) {
  sync::Lock lock(state_->mu);
  state_->files[std::move(path)] = {std::move(content), std::move(fileName)};
}

}  // namespace scanlume::fakedelivery
