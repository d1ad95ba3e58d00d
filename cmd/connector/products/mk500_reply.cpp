/*
 * Builds the text replies for price checks and gateway errors by appending KEY=value lines to one
 * string. Product fields are looked up, trimmed and flattened to one line on the way, and an
 * error's detail is put together and cut before it becomes a line.
 */
#include "cmd/connector/products/mk500_reply.h"

#include "internal/text/text.h"

namespace scanlume::products {
namespace {

constexpr std::size_t kMaxDetailBytes = 300;

// Each CR or LF becomes one space, so "\r\n" leaves two.
std::string oneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string fieldText(const Product& product, std::string_view key) {
  // Trimming comes first, so a break at either end disappears instead of turning into a space.
  return oneLine(text::trim(json::defaultText(product.fields.find(key), product.numbers)));
}

// Writes the value unchanged; callers must have removed line breaks already.
void addLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

}  // namespace

std::string mk500CheckLines(std::string_view barcode, const Product* product) {
  std::string out;
  addLine(out, "OK", "1");
  addLine(out, "FOUND", product ? "1" : "0");
  addLine(out, "BARCODE", oneLine(barcode));
  if (product) {
    addLine(out, "NAME", fieldText(*product, "name"));
    addLine(out, "UNIT", fieldText(*product, "unit"));
    addLine(out, "RETAIL_PRICE", fieldText(*product, "retail_price"));
  }
  return out;
}

std::string gatewayErrorDetail(std::string_view code, const Error* cause) {
  std::string detail(text::trim(code));
  if (cause) {
    if (std::string_view said = text::trim(cause->message); !said.empty()) {
      detail += ": ";
      detail += oneLine(said);
    }
  }
  return std::string(text::cutUtf8(detail, kMaxDetailBytes));
}

std::string gatewayErrorLines(std::string_view code, const Error* cause) {
  std::string out;
  addLine(out, "OK", "0");
  addLine(out, "ERROR", oneLine(code));
  addLine(out, "DETAIL", gatewayErrorDetail(code, cause));
  return out;
}

}  // namespace scanlume::products
