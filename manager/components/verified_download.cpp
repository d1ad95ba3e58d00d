/*
 * Fetches a file into a temporary beside its target, compares size and SHA-256, and then moves it
 * over the target. Addresses beneath the manager core also get its token and a fixed Host header,
 * with one more attempt if the token was replaced meanwhile. Any failure before the move returns
 * with the target untouched.
 */
#include "manager/components/verified_download.h"

#include <fmt/format.h>

#include <optional>

#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/components/component.h"
#include "manager/components/download_file.h"
#include "manager/shell/web/tokens.h"

namespace scanlume::manager {

namespace {

constexpr int kReplaceAttempts = 5;

}  // namespace

Result<void> downloadVerifiedFile(const DownloadContext& context, std::string_view url,
                                  const std::filesystem::path& target, std::string_view sha256,
                                  std::int64_t size) {
  const std::string address(text::trim(url));
  if (address.empty()) return fail("сервер не вернул ссылку на файл", ErrorKind::invalidInput);
  httpclient::Request request;
  request.url = address;
  request.headers.set("Cache-Control", "no-cache");
  std::optional<std::string> coreToken;
  // The added slash ends the match at the port: without it, a base ending in :80 would also match
  // an address ending in :8080 and send the token there.
  if (address.starts_with(context.core.baseURL() + "/")) {
    auto token = readCoreToken(context.core.folder());
    if (!token) return std::unexpected(token.error());
    coreToken = std::move(*token);
    request.headers.set("Host", std::string(kCoreHost));
  }
  const std::filesystem::path folder = target.parent_path();
  const auto download = [&] {
    // Set inside the lambda so that the second attempt carries the renewed token.
    if (coreToken) request.headers.set(std::string(kCoreTokenHeader), *coreToken);
    return downloadToTemporary(context.client, {.request = request,
                                                .folder = folder,
                                                .folderMode = 0755,
                                                .temporaryPrefix = ".component-",
                                                .fileMode = context.fileMode,
                                                .maxBytes = kMaxComponentBytes,
                                                .stop = context.stop});
  };
  auto got = [&]() -> Result<TemporaryDownload> {
    auto first = download();
    if (first || !coreToken) return first;
    // A core that started after its token was read refused it: once more, with its token.
    auto renewed = replacedCoreToken(context.core.folder(), *coreToken);
    // Without a replacement token a retry would change nothing, so the first error is returned.
    if (!renewed) return first;
    coreToken = std::move(renewed);
    return download();
  }();
  if (!got) return std::unexpected(got.error());
  // A size of zero or less skips the comparison, which also keeps the cast from turning a negative
  // number into a huge one.
  if (size > 0 && got->bytes() != static_cast<std::uint64_t>(size)) {
    return fail(fmt::format("размер {} вместо {}", got->bytes(), size), ErrorKind::invalidInput);
  }
  if (!sha256.empty() && !text::equalsIgnoreAsciiCase(sha256, got->sha256())) {
    return fail(fmt::format("SHA256 не совпал: получен {}, ожидался {}", got->sha256(), sha256),
                ErrorKind::invalidInput);
  }
  if (auto replaced = got->replace(target, kReplaceAttempts, context.clock); !replaced) {
    return std::unexpected(
        replaced.error().wrap(fmt::format("не удалось заменить {}", target.string())));
  }
  return {};
}

}  // namespace scanlume::manager
