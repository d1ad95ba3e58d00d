/*
 * Builds the product address from the settings, sends one GET there and turns the reply into a
 * product, a miss or an error. lookupProductHTTP drives the steps: productAddress makes the URL,
 * exchange collects status and body, and the decoded text goes to one of two parsers. A filled
 * optional is a hit, an empty one a miss, and a failure means the service gave no usable answer,
 * so callers can tell the last two apart. The redacted address is made once, before the request,
 * and is the form used in log lines.
 */
#include "cmd/connector/products/http_source.h"

#include <chrono>

#include "cmd/connector/products/product_shape.h"
#include "cmd/connector/products/shtrihm.h"
#include "cmd/connector/products/source_text.h"
#include "cmd/connector/products/source_url.h"
#include "internal/crypto/crypto.h"
#include "internal/httpclient/client.h"
#include "internal/log/log.h"
#include "internal/log/redact.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/replace.h"
#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::products {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The steady clock keeps durations right when the wall clock is set during a request.
std::int64_t millisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// The reply as far as it was read: its status and at most kMaxSourceReplyBytes of its body.
struct Exchange {
  int status = 0;  // 0: no reply head arrived
  std::string body;
};

// Succeeds for whatever HTTP status came. `seen` is filled while the reply arrives, so after a
// failure its status still tells whether a head was received.
Result<void> exchange(const std::string& url, const runtimecfg::RuntimeConfig& config,
                      Exchange& seen) {
  const std::chrono::milliseconds timeout = sourceTimeout(config);
  httpclient::ClientOptions options;
  options.timeout = timeout;
  options.connectTimeout = timeout;
  // The client lives for this one call, so a connection kept idle would have no later use.
  options.maxIdleConnections = 0;
  httpclient::Client client(options);

  httpclient::Request request;
  request.url = url;
  request.headers.set("Accept", "application/json,text/plain,*/*");
  // One of the two is enough: a user name without a password is sent as "name:" before encoding.
  if (!config.ws_username.empty() || !config.ws_password.empty()) {
    request.headers.set("Authorization", "Basic " + crypto::base64Encode(config.ws_username + ":" +
                                                                         config.ws_password));
  }
  bool capped = false;
  httpclient::Stream stream;
  stream.onHead = [&](const httpclient::Response& head) {
    seen.status = head.status;
    return true;
  };
  stream.onData = [&](std::string_view piece) {
    // Cannot wrap below zero, since the body never grows past the cap. With 2097000 of 2097152
    // bytes held, a piece of 500 adds its first 152 and ends the exchange.
    const std::size_t room = kMaxSourceReplyBytes - seen.body.size();
    seen.body.append(piece.substr(0, room));
    // What lies beyond the cap is not wanted: the exchange ends here, without an error.
    capped = seen.body.size() == kMaxSourceReplyBytes;
    return !capped;
  };
  auto done = client.stream(request, stream);
  // An error after the cap was reached is the result of stopping the stream here, so the bytes
  // held count as the reply.
  if (!done && !capped) return fail(done.error());
  return {};
}

// The client's error names the URL with the log's redaction; the terminal and the log get the
// stricter form of this lookup's own rules.
std::string withShownURL(std::string text, const std::string& url, const std::string& shown) {
  return text::replaceAll(std::move(text), log::redactURL(url), shown);
}

}  // namespace

// Only an empty base fails. An address that does not parse comes back with `valid` false and its
// text kept, so that the caller can log it.
Result<ProductAddress> productAddress(std::string_view barcode,
                                      const runtimecfg::RuntimeConfig& config) {
  std::string_view base = text::trim(config.ws_base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  // A base of nothing but slashes ends up here too. The check comes before the template is read,
  // so an absolute template also needs a base that is not empty.
  if (base.empty()) return fail("ws_base_url_empty");

  std::string path = config.ws_endpoint_template.empty()
                         ? std::string(runtimecfg::kDefaultWSEndpointTemplate)
                         : config.ws_endpoint_template;
  // The closing brace in the pattern keeps this replacement from touching "{barcode_raw}", which
  // the next one handles.
  path =
      text::replaceAll(std::move(path), "{barcode}", escapeDotSegment(url::queryEscape(barcode)));
  path = text::replaceAll(std::move(path), "{barcode_raw}", escapeRawBarcode(barcode));

  ProductAddress address;
  if (path.starts_with("http://") || path.starts_with("https://")) {
    address.url = std::move(path);
  } else {
    // Slashes are stripped on both sides and one is put back: "base//" with "//item" gives
    // "base/item".
    std::string_view relative = path;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    address.url = std::string(base) + "/" + std::string(relative);
  }

  std::optional<SourceURL> parsed = parseSourceURL(address.url);
  if (!parsed) return address;
  // Setting a key replaces what the template gave it: price_type_1=a in the template and b in the
  // settings send b alone. A blank id leaves the template's value in place.
  url::QueryValues query = url::parseQuery(parsed->rawQuery);
  if (std::string_view id = text::trim(config.price_type_1_id); !id.empty()) {
    query["price_type_1"] = {std::string(id)};
  }
  // When the second price is not shown, a price_type_2 written in the template itself still goes
  // out.
  if (std::string_view id = text::trim(config.price_type_2_id);
      !id.empty() && runtimecfg::ShowSecondPrice(config)) {
    query["price_type_2"] = {std::string(id)};
  }
  parsed->rawQuery = url::encodeQuery(query);
  // User info stays in this text because the request is sent to it; use redactURL before showing
  // it.
  address.url = parsed->text(SourceURL::kWithUserInfo);
  address.valid = true;
  return address;
}

Found lookupProductHTTP(std::string_view barcode, const runtimecfg::RuntimeConfig& config) {
  auto address = productAddress(barcode, config);
  if (!address) return fail(address.error());
  const std::string type = sourceConfigurationName(config);
  const bool shtrihM = type == "shtrihm52" || type == "shtrihm_http";
  const std::string shown = redactURL(address->url);
  const SteadyClock::time_point started = SteadyClock::now();

  if (!address->valid) {
    log::line("http_source type={} url={} outcome=transport_error error={}", type, shown,
              log::q("invalid URL"));
    return fail("ошибка адреса HTTP-источника");
  }

  Exchange reply;
  if (auto done = exchange(address->url, config, reply); !done) {
    const std::string cause = withShownURL(done.error().message, address->url, shown);
    // Without a head the terminal is told the cause, with the URL in its shown form. Once a head
    // has arrived, the cause goes to the log alone and the terminal gets a general sentence.
    if (reply.status == 0) {
      log::line("http_source type={} url={} duration_ms={} outcome=transport_error error={}", type,
                shown, millisSince(started), log::q(clipText(cause, 240)));
      return fail("источник 1С недоступен: " + cause);
    }
    log::line(
        "http_source type={} url={} status={} duration_ms={} outcome=transport_error error={}",
        type, shown, reply.status, millisSince(started), log::q(clipText(cause, 240)));
    return fail("ошибка чтения ответа источника");
  }
  const int status = reply.status;
  const std::int64_t duration = millisSince(started);

  // Decoded before the status is looked at, so that error bodies can be logged as text. A body
  // that fails to decode is therefore an error whatever its status, 404 included.
  auto decoded = decodeSourceBody(reply.body);
  if (!decoded) {
    log::line("http_source type={} url={} status={} duration_ms={} outcome=source_error error={}",
              type, shown, status, duration, log::q(decoded.error().message));
    return fail("некорректная кодировка ответа HTTP-сервиса 1С");
  }
  const std::string body = log::q(clipText(*decoded, 512));

  if (status < 200 || status > 299) {
    // Under the plain contract 404 means that the product is unknown. Under the Shtrih-M contract
    // it is an error like a 500, and the lookup fails with "HTTP 404".
    if (status == 404 && !shtrihM) {
      log::line("http_source type={} url={} status={} duration_ms={} body={} outcome=not_found",
                type, shown, status, duration, body);
      return std::optional<Product>();
    }
    log::line("http_source type={} url={} status={} duration_ms={} body={} outcome=transport_error",
              type, shown, status, duration, body);
    return fail("ошибка HTTP-сервиса 1С: HTTP " + std::to_string(status));
  }
  // A blank body with a 2xx status is a failure under both contracts, not a miss, and neither
  // parser sees it.
  if (text::trim(*decoded).empty()) {
    log::line(
        "http_source type={} url={} status={} duration_ms={} outcome=source_error "
        "error=empty_body",
        type, shown, status, duration);
    return fail("HTTP-сервис 1С вернул пустой ответ");
  }

  if (shtrihM) {
    ShtrihMReading reading = parseShtrihMReply(*decoded);
    // Refers into `reading`, so the line is logged before the product is moved out.
    const ShtrihMDiagnostics& seenFields = reading.diagnostics;
    log::line(
        "http_source type={} url={} status={} duration_ms={} body={} success={} found={} "
        "price_found={} name={} retail_price_present={} retail_price_type={} "
        "retail_price_value={} source_error={} source_message={} outcome={}",
        type, shown, status, duration, body, seenFields.success, seenFields.found,
        seenFields.price_found, log::q(clipText(seenFields.name, 160)),
        seenFields.retail_price_present, seenFields.retail_price_type,
        log::q(seenFields.retail_price_value), log::q(seenFields.source_error),
        log::q(seenFields.source_message), reading.outcome);
    // The explicit move is needed because a returned member, unlike a whole local variable, is not
    // moved by itself.
    return std::move(reading.product);
  }

  std::optional<Product> product = parsePlainReply(*decoded);
  log::line("http_source type={} url={} status={} duration_ms={} body={} outcome={}", type, shown,
            status, duration, body, product ? "found" : "not_found");
  return product;
}

}  // namespace scanlume::products
