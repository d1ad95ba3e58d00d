/*
 * Signs a new connection in: sends the start-up message, then reads until ReadyForQuery, a server
 * error or a failed answer. Conn::startup runs the loop and hands each authentication request to
 * an Authenticator, which replies over the same connection and keeps the SCRAM state between the
 * SASL steps.
 */
#include <fmt/format.h>

#include <optional>

#include "internal/crypto/crypto.h"
#include "internal/pgwire/pgwire.h"
#include "internal/pgwire/scram.h"

namespace scanlume::pgwire {
namespace {

constexpr std::string_view kScramMechanism = "SCRAM-SHA-256";

// The number that opens the body of an authentication request; one not listed here ends the
// sign-in.
enum AuthCode : int32_t {
  kAuthOk = 0,
  kAuthCleartext = 3,
  kAuthMd5 = 5,
  kAuthSasl = 10,
  kAuthSaslContinue = 11,
  kAuthSaslFinal = 12,
};

// The list holds NUL-terminated names. Whole names are compared, so "SCRAM-SHA-256-PLUS" alone
// does not match.
bool offersScram(std::string_view mechanisms) {
  while (!mechanisms.empty()) {
    size_t end = mechanisms.find('\0');
    if (mechanisms.substr(0, end) == kScramMechanism) return true;
    if (end == std::string_view::npos) break;
    mechanisms.remove_prefix(end + 1);
  }
  return false;
}

// The salt is appended to the hex text of the inner hash, not to its raw bytes.
std::string md5Answer(const ConnConfig& config, std::string_view salt) {
  std::string inner = crypto::md5Hex(config.Password + config.User);
  return "md5" + crypto::md5Hex(inner + std::string(salt));
}

// One sign-in: answers the server's authentication requests in turn.
class Authenticator {
 public:
  explicit Authenticator(Conn& conn) : conn_(conn) {}

  Result<void> answer(std::string_view body) {
    if (body.size() < 4) return fail("short auth message");
    const int32_t code = readInt32(body);
    std::string_view data = body.substr(4);
    const ConnConfig& config = conn_.config();
    switch (code) {
      case kAuthOk:
        return checkScramDone();
      case kAuthCleartext:
        // The password message is a NUL-terminated string, so the NUL is added by hand as part of
        // the body.
        return conn_.sendMessage('p', config.Password + '\0');
      case kAuthMd5:
        // Four bytes of code and four of salt.
        if (body.size() < 8) return fail("short md5 auth");
        return conn_.sendMessage('p', md5Answer(config, data.substr(0, 4)) + '\0');
      case kAuthSasl:
        if (!offersScram(data)) return fail("server does not support SCRAM-SHA-256");
        // Replaces an earlier exchange, so its verified state cannot count for this one.
        scram_.emplace(config.User, config.Password, ScramClient::newNonce());
        return conn_.sendMessage('p',
                                 saslInitialResponseBody(kScramMechanism, scram_->clientFirst()));
      case kAuthSaslContinue: {
        // Without a SASL request first there is no client to ask.
        if (!scram_) return fail("unexpected SASL continue");
        Result<std::string> final = scram_->clientFinal(data);
        if (!final) return fail(final.error());
        // No NUL here: the SASL data is the whole body.
        return conn_.sendMessage('p', *final);
      }
      case kAuthSaslFinal:
        if (!scram_) return fail("unexpected SASL final");
        return scram_->verifyServerFinal(data);
      default:
        return fail(fmt::format("unsupported PostgreSQL auth method {}", code));
    }
  }

  // A SCRAM exchange, once begun, counts only when the server proved it knows the password.
  Result<void> checkScramDone() const {
    // Trust, cleartext and MD5 leave scram_ empty and pass. After a SASL request, "authentication
    // done" is refused until the server's signature has matched.
    if (scram_ && !scram_->verified()) return fail("SCRAM server signature mismatch");
    return {};
  }

 private:
  Conn& conn_;
  std::optional<ScramClient> scram_;
};

}  // namespace

Result<void> Conn::startup() {
  // Written straight to the socket, because sendMessage would put a type byte in front.
  if (Result<void> sent =
          socket_.writeAll(startupMessage(config_.User, config_.Database, config_.Parameters));
      !sent) {
    return sent;
  }
  Authenticator authenticator(*this);
  for (;;) {
    Result<Message> message = readMessage();
    if (!message) return fail(message.error());
    switch (message->type) {
      case 'E':
        return fail(errorText(message->body));
      case 'R':
        if (Result<void> answered = authenticator.answer(message->body); !answered) return answered;
        // Even "authentication done" does not end the loop; the server is ready for queries only
        // at 'Z'.
        break;
      case 'Z':
        // A server that skips "authentication done" must not skip the signature check.
        return authenticator.checkScramDone();
      default:
        // Other messages, such as parameter reports and notices, are dropped.
        break;
    }
  }
}

}  // namespace scanlume::pgwire
