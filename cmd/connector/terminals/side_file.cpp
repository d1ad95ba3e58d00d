#include "cmd/connector/terminals/side_file.h"

#include "internal/log/log.h"

namespace scanlume::terminals {

SideFile::SideFile(std::filesystem::path path, std::string component)
    : path_(std::move(path)), component_(std::move(component)), copies_(component_) {}

void SideFile::refuseReplace(const Error& cause) {
  // Once per spell: the owner reads the file on every request.
  if (!refused_)
    log::event(component_, {{"unusable_file", path_.string()}, {"error", cause.message}});
  refused_ = cause;
}

std::optional<std::string> SideFile::read() {
  identity_.reset();
  // The identity is taken before the read: a change in between is a new version next time.
  auto looked = files::fileIdentity(path_);
  if (!looked) {
    refuseReplace(looked.error());
    return std::nullopt;
  }
  auto bytes = files::readFileIfExists(path_);
  if (!bytes) {
    refuseReplace(bytes.error());
    return std::nullopt;
  }
  // Made between the look and the read: its version is the one a second look finds.
  if (*bytes && !*looked) looked = files::fileIdentity(path_);
  if (!looked) {
    refuseReplace(looked.error());
    return std::nullopt;
  }
  refused_.reset();
  if (!*looked || !*bytes) return std::nullopt;
  identity_ = *looked;
  return std::move(*bytes);
}

void SideFile::damaged(std::string_view bytes, std::int64_t nowUnix) {
  if (!identity_) return;
  if (auto kept = copies_.keep(path_, *identity_, bytes, nowUnix); !kept)
    refuseReplace(kept.error());
}

Result<void> SideFile::replace(std::string_view bytes) {
  if (refused_) return fail(refused_->wrap("not replacing " + path_.string()));
  return files::writeFileThroughNew(path_, bytes, 0600);
}

}  // namespace scanlume::terminals
