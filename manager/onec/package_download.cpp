/*
 * Streams one package from the core over HTTP, passing each body chunk both to an atomic file
 * writer and to a running SHA-256. The callbacks and the checks after them share the local status,
 * byte count, digest and error text. Those checks run inside the writer's callback, so a failure
 * reaches the writer before the target is replaced.
 */
#include "manager/onec/package_download.h"

#include <fmt/format.h>

#include <optional>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/shell/web/tokens.h"

namespace scanlume::manager::onec {

namespace {

constexpr std::size_t kMaxErrorReply = 4096;

}  // namespace

Result<void> downloadFromCore(CoreClient& core, std::string_view pathAndQuery,
                              const std::filesystem::path& target, std::string_view sha256,
                              std::uint64_t size) {
  auto token = readCoreToken(core.folder());
  if (!token) return std::unexpected(token.error());
  httpclient::Request request;
  request.url = core.baseURL() + std::string(pathAndQuery);
  request.headers.set("Host", std::string(kCoreHost));
  request.headers.set(std::string(kCoreTokenHeader), *token);
  request.headers.set("Cache-Control", "no-cache");

  return files::writeFileAtomicStreamed(
      target, 0600, [&](const files::ContentSink& sink) -> Result<void> {
        int status = 0;
        std::string errorReply;
        std::optional<Error> writeError;
        std::uint64_t received = 0;
        crypto::Sha256 digest;
        httpclient::Stream stream{
            .onHead =
                [&](const httpclient::Response& head) {
                  status = head.status;
                  return true;
                },
            .onData =
                [&](std::string_view data) {
                  // A reply other than 200 is kept as error text up to the cap: with 4000 bytes
                  // held, a 500-byte chunk adds 96 and the callback asks to stop.
                  if (status != 200) {
                    errorReply.append(data.substr(
                        0, kMaxErrorReply - std::min(kMaxErrorReply, errorReply.size())));
                    return errorReply.size() < kMaxErrorReply;
                  }
                  // A body past the limit is cut there; the size check then refuses it.
                  data = data.substr(0, kMaxPackageBytes - received);
                  // Counts only the bytes kept, so received can't pass the limit and the
                  // subtraction above can't wrap.
                  received += data.size();
                  digest.update(data);
                  if (auto written = sink(data); !written) {
                    writeError = written.error();
                    return false;
                  }
                  return received < kMaxPackageBytes;
                }};
        auto sent = core.client().stream(request, stream);
        // Comes first because a failed write also ends the transfer, and a transport error could
        // hide it.
        if (writeError) return fail(*writeError);
        if (status != 200 && status != 0) {
          return fail(fmt::format("скачивание HTTP {}: {}", status, text::trim(errorReply)));
        }
        // Reaching the limit also makes the callback return false, so an error at exactly
        // kMaxPackageBytes is left to the checks below.
        if (!sent && received < kMaxPackageBytes) {
          return fail(sent.error().wrap(fmt::format("скачивание {}", request.url)));
        }
        // A size of 0 turns this comparison off, as an empty sha256 does the next.
        if (size > 0 && received != size) {
          return fail(fmt::format("размер {} вместо {}", received, size), ErrorKind::invalidInput);
        }
        const std::string got = digest.finishHex();
        if (!sha256.empty() && !text::equalsIgnoreAsciiCase(got, sha256)) {
          return fail(fmt::format("SHA256 не совпал: получен {}, ожидался {}", got, sha256),
                      ErrorKind::invalidInput);
        }
        return {};
      });
}

}  // namespace scanlume::manager::onec
