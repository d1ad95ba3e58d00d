#pragma once

// The KEY=value text lines MK500 terminals read. A value never holds a line break, so nothing
// a source puts into a name can add a line of its own.

#include <string>
#include <string_view>

#include "cmd/connector/products/product.h"
#include "internal/errors/error.h"

namespace scanlume::products {

// "OK=1", "FOUND=1", BARCODE, NAME, UNIT and RETAIL_PRICE for a product; "OK=1", "FOUND=0"
// and BARCODE without one. Values are the trimmed text forms (catalog prices as stored,
// floats in their shortest form).
std::string mk500CheckLines(std::string_view barcode, const Product* product);

// The error's detail: the code, then ": " and the cause when it has text; at most 300 bytes,
// never cut inside a character.
std::string gatewayErrorDetail(std::string_view code, const Error* cause);

// "OK=0", "ERROR=" code and "DETAIL=" detail.
std::string gatewayErrorLines(std::string_view code, const Error* cause);

}  // namespace scanlume::products
