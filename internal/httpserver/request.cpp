#include <algorithm>
#include <cstring>

#include "internal/httpserver/http.h"
#include "internal/httpserver/url.h"
#include "internal/url/form.h"

namespace scanlume::httpserver {

Result<std::size_t> StringBody::read(std::span<char> into) {
  const std::size_t count = std::min(into.size(), data_.size() - offset_);
  std::memcpy(into.data(), data_.data() + offset_, count);
  offset_ += count;
  return count;
}

Request::Request(std::string method, std::string target, std::string body)
    : method(std::move(method)), target(std::move(target)) {
  auto parts = splitTarget(this->target);
  if (parts) {
    path = std::move(parts->path);
    rawQuery = std::move(parts->rawQuery);
  }
  if (!body.empty()) contentLength = body.size();
  body_ = std::make_unique<StringBody>(std::move(body));
}

std::string Request::query(std::string_view key) const {
  return url::queryValue(rawQuery, key).value_or(std::string());
}

Result<std::size_t> Request::readBody(std::span<char> into) {
  if (!body_) return std::size_t{0};
  if (bodyFailed_) return fail("http: invalid read on failed body");
  std::size_t want = into.size();
  if (bodyCap_) {
    // One byte past the cap is asked for, so that a body of exactly cap bytes ends cleanly
    // and a longer one is caught without reading further.
    const std::uint64_t room = *bodyCap_ + 1 - bodyRead_;
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, room));
  }
  auto count = body_->read(into.first(want));
  if (!count) {
    bodyFailed_ = true;
    return count;
  }
  bodyRead_ += *count;
  if (bodyCap_ && bodyRead_ > *bodyCap_) {
    bodyFailed_ = true;
    return fail(std::string(kBodyTooLarge), ErrorKind::tooLarge);
  }
  return count;
}

Result<std::string> Request::readAll(std::size_t max) {
  std::string out;
  char chunk[16384];
  while (true) {
    auto count = readBody(chunk);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return out;
    if (out.size() + *count > max) return fail(std::string(kBodyTooLarge), ErrorKind::tooLarge);
    out.append(chunk, *count);
  }
}

Result<std::string> Request::readPrefix(std::size_t max) {
  // Room grows as the body arrives (at once to the declared length), so that a small body
  // read under a large limit does not cost the whole limit.
  constexpr std::size_t kFirstRoom = 16384;
  std::string out;
  std::size_t filled = 0;
  while (filled < max) {
    if (filled == out.size()) {
      std::size_t room = std::max(
          {out.size() * 2, kFirstRoom, static_cast<std::size_t>(contentLength.value_or(0))});
      out.resize(std::min(room, max));
    }
    auto count = readBody(std::span<char>(out.data() + filled, out.size() - filled));
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    filled += *count;
  }
  out.resize(filled);
  return out;
}

}  // namespace scanlume::httpserver
