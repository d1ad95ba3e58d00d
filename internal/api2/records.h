/*
 * Holds plain data records, each with a jsonFields list that ties JSON keys to members;
 * json::decode and json::encode work from these lists, so the records have no reading or writing
 * code of their own. Decimal is the exception: its Codec sends reading through readDecimal, and
 * one bad number fails the decoding of the whole record around it. Changes and FullPage carry
 * Products, a Product holds Images and Variants, and a Variant holds Packages, Prices and Stocks.
 * Decoding looks at fields one by one and does not compare them with each other.
 */
#pragma once

// The records in which the catalog travels between the store's 1C system, the connector and the
// cloud delivery service: items with their variants, and the replies of the sync API 2.0.
// Quantities and prices stay the exact decimal text the source sent (Decimal).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/json.h"

namespace scanlume::api2 {

// A decimal number held as its text; empty means no value, anything else is a finite number.
struct Decimal {
  // What readDecimal leaves here has its commas turned into points and its outer blanks cut: "
  // 12,50 " is kept as 12.50, while 1e3 stays 1e3. Setting the member directly skips that check.
  std::string text;

  bool empty() const { return text.empty(); }
  // Compares text, not numbers: 12.5 and 12.50 are unequal, and so are the empty text and "0".
  // Records that hold Decimals inherit this.
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// Reads a Decimal from a JSON value: null, "" and blanks give the empty text; in a string every
// comma becomes a point; the result must read as a finite double, else "invalid decimal %q".
Result<Decimal> readDecimal(const json::Value& value);

}  // namespace scanlume::api2

namespace scanlume::json {

// A Decimal is written as a JSON string of its text; null reads as the empty text.
template <>
struct Codec<api2::Decimal> {
  // Moves the result into out only when readDecimal succeeds; on an error out keeps the value it
  // had.
  static Decoded decode(const Value& v, api2::Decimal& out);
  // A number that arrived bare goes out in quotes: 12.50 becomes "12.50" with its last zero kept,
  // and readDecimal takes both forms back. An empty Decimal is written as "", not as null.
  static Value encode(const api2::Decimal& d) { return Value(d.text); }
  // Decides whether a kOmitEmpty field is left out. It asks about the text, so "0" is not empty
  // and a zero is still written.
  static bool isEmpty(const api2::Decimal& d) { return d.empty(); }
  // Clears instead of leaving the member alone, so that a null also overwrites a value already in
  // the record.
  static void onNull(api2::Decimal& d) { d.text.clear(); }
};

}  // namespace scanlume::json

namespace scanlume::api2 {

// Describes one picture of a Product; the picture's bytes are not among the fields. No key is
// marked kOmitEmpty, so all eight are written even when empty or 0.
struct Image {
  std::string image_id;
  std::string sha256;
  std::string mime;
  std::string extension;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t revision = 0;
  std::int64_t sort = 0;

  friend bool operator==(const Image&, const Image&) = default;
  // The strings are the wire format and the member names are not: renaming a member is free,
  // changing a string is not. A new member needs an entry here too, or it is neither read nor
  // written although operator== still compares it.
  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("image_id", &Image::image_id), field("sha256", &Image::sha256),
                        field("mime", &Image::mime), field("extension", &Image::extension),
                        field("width", &Image::width), field("height", &Image::height),
                        field("revision", &Image::revision), field("sort", &Image::sort));
  }
};

// One warehouse's entry in Variant::stocks. Both amounts are written even when empty, so an
// unknown amount ("") stays apart from a known zero ("0").
struct Stock {
  std::string warehouse_id;
  std::string warehouse;
  Decimal quantity;
  Decimal available;

  friend bool operator==(const Stock&, const Stock&) = default;
  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("warehouse_id", &Stock::warehouse_id),
                        field("warehouse", &Stock::warehouse), field("quantity", &Stock::quantity),
                        field("available", &Stock::available));
  }
};

// One entry of Variant::packages.
struct Package {
  std::string package_id;
  std::string name;
  std::string unit;
  Decimal ratio;
  std::string barcode;
  // Left out when false; a reader that finds no key keeps this default, so the value survives the
  // trip.
  bool is_base = false;

  friend bool operator==(const Package&, const Package&) = default;
  static constexpr auto jsonFields() {
    using json::field;
    // Only barcode and is_base may be missing from the output; the other four keys are written
    // even when empty.
    return json::fields(field("package_id", &Package::package_id), field("name", &Package::name),
                        field("unit", &Package::unit), field("ratio", &Package::ratio),
                        field("barcode", &Package::barcode, json::kOmitEmpty),
                        field("is_base", &Package::is_base, json::kOmitEmpty));
  }
};

struct Price {
  std::string price_type_id;
  std::string price_type;
  // The amount is turned into a double only to check that it is finite; the text itself travels
  // on, so no rounding reaches a price.
  Decimal value;
  std::string currency;
  std::string unit;
  std::string period;

  friend bool operator==(const Price&, const Price&) = default;
  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("price_type_id", &Price::price_type_id),
                        field("price_type", &Price::price_type), field("value", &Price::value),
                        field("currency", &Price::currency), field("unit", &Price::unit),
                        field("period", &Price::period));
  }
};

// Free attributes of an item or a variant: any JSON values, written with sorted keys.
using Attributes = json::Object;

// Lists that are always written keep "absent" (written as null) apart from "empty" ([]); the
// lists left out when empty are plain vectors.
struct Variant {
  std::string characteristic_id;
  std::string characteristic;
  std::string unit;
  // May hold no list at all, so test it before use.
  std::optional<std::vector<std::string>> barcodes;
  // An empty list drops its key on writing, so after a round trip "no packages sent" and "an empty
  // list sent" look the same.
  std::vector<Package> packages;
  std::vector<Price> prices;
  Attributes attributes;
  // Written even when false. Nothing here ties it to stock: a reply may set it and leave stock
  // empty, or the other way round, and still decode.
  bool stock_found = false;
  Decimal stock;
  // The figures per warehouse are independent of stock above; decoding does not check that they
  // add up to it.
  std::vector<Stock> stocks;
  bool price_found = false;
  Decimal retail_price;
  std::string price_type;
  std::string currency;
  std::string price_unit;
  std::string price_period;
  // Starts a second group shaped like the one from price_found to price_period: flag, amount,
  // type, currency, unit, period. A field added to one group usually needs its twin in the other,
  // here and in jsonFields.
  bool second_price_found = false;
  Decimal second_price;
  std::string second_price_type;
  std::string second_currency;
  std::string second_price_unit;
  std::string second_price_period;

  friend bool operator==(const Variant&, const Variant&) = default;
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    // packages, prices, attributes and stocks are the four keys left out when empty. The rest are
    // written every time, so a variant about which nothing is known still shows both price groups
    // with false and "".
    return json::fields(
        field("characteristic_id", &Variant::characteristic_id),
        field("characteristic", &Variant::characteristic), field("unit", &Variant::unit),
        field("barcodes", &Variant::barcodes), field("packages", &Variant::packages, kOmitEmpty),
        field("prices", &Variant::prices, kOmitEmpty),
        field("attributes", &Variant::attributes, kOmitEmpty | json::kSortKeys),
        field("stock_found", &Variant::stock_found), field("stock", &Variant::stock),
        field("stocks", &Variant::stocks, kOmitEmpty), field("price_found", &Variant::price_found),
        field("retail_price", &Variant::retail_price), field("price_type", &Variant::price_type),
        field("currency", &Variant::currency), field("price_unit", &Variant::price_unit),
        field("price_period", &Variant::price_period),
        field("second_price_found", &Variant::second_price_found),
        field("second_price", &Variant::second_price),
        field("second_price_type", &Variant::second_price_type),
        field("second_currency", &Variant::second_currency),
        field("second_price_unit", &Variant::second_price_unit),
        field("second_price_period", &Variant::second_price_period));
  }
};

// One item as Changes and FullPage list it. Its external_id, revision and change_token are also
// the three fields of AckItem, under the same keys.
struct Product {
  std::string external_id;
  std::int64_t revision = 0;
  std::string change_token;
  // Kept as the text received; it is not parsed as a time, so a malformed value decodes without an
  // error.
  std::string changed_at;
  std::int64_t reason = 0;
  // Sits beside the other fields and does not replace them: decoding neither clears nor demands
  // anything else when it is true.
  bool deleted = false;
  // Has three states. A missing key and null both give no value, and the key is then left out on
  // writing; a set false is a value, so it is written in spite of kOmitEmpty.
  std::optional<bool> export_to_vexapost;  // absent: the source did not say
  std::string code;
  std::string article;
  std::string name;
  std::string base_unit;
  std::string category_id;
  std::string category;
  // This and the three sizes below are left out when empty, unlike the amounts in a Variant, which
  // go out as "".
  Decimal weight;
  Decimal length;
  Decimal width;
  Decimal height;
  // Sorted on writing, nested objects included, so the output does not depend on the order in
  // which the keys were set.
  Attributes attributes;
  std::vector<Image> images;
  // No value is written as null and an empty list as []; readers must test it before going through
  // the variants.
  std::optional<std::vector<Variant>> variants;

  // Takes in revision, change_token and changed_at as well, so the same goods sent under a new
  // revision compare unequal.
  friend bool operator==(const Product&, const Product&) = default;
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::fields(
        field("external_id", &Product::external_id), field("revision", &Product::revision),
        field("change_token", &Product::change_token), field("changed_at", &Product::changed_at),
        field("reason", &Product::reason), field("deleted", &Product::deleted),
        field("export_to_vexapost", &Product::export_to_vexapost, kOmitEmpty),
        field("code", &Product::code), field("article", &Product::article, kOmitEmpty),
        field("name", &Product::name), field("base_unit", &Product::base_unit),
        field("category_id", &Product::category_id, kOmitEmpty),
        field("category", &Product::category, kOmitEmpty),
        field("weight", &Product::weight, kOmitEmpty),
        field("length", &Product::length, kOmitEmpty), field("width", &Product::width, kOmitEmpty),
        field("height", &Product::height, kOmitEmpty),
        field("attributes", &Product::attributes, kOmitEmpty | json::kSortKeys),
        field("images", &Product::images, kOmitEmpty), field("variants", &Product::variants));
  }
};

// The common fields of every reply of the 1C HTTP service, read before the reply itself.
struct Envelope {
  // Stays false unless the reply says otherwise, so a body without the key does not pass for a
  // success.
  bool success = false;
  std::string error;
  std::string message;

  static constexpr auto jsonFields() {
    using json::field;
    // Keys not listed are ignored in decoding, which lets one parsed body be read first as this
    // record and then as the full reply.
    return json::fields(field("success", &Envelope::success), field("error", &Envelope::error),
                        field("message", &Envelope::message));
  }
};

// Reply of the status call.
struct Status {
  bool success = false;
  std::string api_version;
  // This flag and the next read as false when the reply omits them, so a server that says nothing
  // counts as not supporting the feature.
  bool sync_supported = false;
  bool full_snapshot_supported = false;
  // Also 0 when the reply leaves the key out; the two cases cannot be told apart here.
  std::int64_t max_page_size = 0;
  std::int64_t schema_version = 0;
  std::string source;
  std::string configuration;
  std::int64_t current_revision = 0;
  std::int64_t queued_products = 0;
  // An absent key reads as false, the same as an explicit "not required".
  bool full_resync_required = false;
  std::string last_full_sync_at;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(
        field("success", &Status::success), field("api_version", &Status::api_version),
        field("sync_supported", &Status::sync_supported),
        field("full_snapshot_supported", &Status::full_snapshot_supported),
        field("max_page_size", &Status::max_page_size),
        field("schema_version", &Status::schema_version), field("source", &Status::source),
        field("configuration", &Status::configuration),
        field("current_revision", &Status::current_revision),
        field("queued_products", &Status::queued_products),
        field("full_resync_required", &Status::full_resync_required),
        field("last_full_sync_at", &Status::last_full_sync_at));
  }
};

// Reply of the delta call.
struct Changes {
  bool success = false;
  std::string api_version;
  std::string source;
  // Integers are read strictly: 1.5 or a quoted "7" fails the reply and is not rounded or
  // converted.
  std::int64_t current_revision = 0;
  bool has_more = false;
  // null or a missing key gives no list, [] an empty one. One item with a bad decimal or a value
  // of the wrong kind fails the whole reply, so a partial list never comes out.
  std::optional<std::vector<Product>> items;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(
        field("success", &Changes::success), field("api_version", &Changes::api_version),
        field("source", &Changes::source), field("current_revision", &Changes::current_revision),
        field("has_more", &Changes::has_more), field("items", &Changes::items));
  }
};

// One applied change as acknowledged, every value exactly as the change carried it.
struct AckItem {
  // Blanks count: an id of " a " goes back as " a ", since trimming it would name a different
  // item.
  std::string external_id;
  std::int64_t revision = 0;
  std::string change_token;

  friend bool operator==(const AckItem&, const AckItem&) = default;
  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("external_id", &AckItem::external_id),
                        field("revision", &AckItem::revision),
                        field("change_token", &AckItem::change_token));
  }
};

// Body of the acknowledgement call.
struct AckRequest {
  // Without a value this is written as null; to send [] it must be set to an empty vector.
  std::optional<std::vector<AckItem>> items;

  static constexpr auto jsonFields() {
    return json::fields(json::field("items", &AckRequest::items));
  }
};

// Reply of the acknowledgement call.
struct AckResult {
  bool success = false;
  // This and skipped are the server's own counts; decoding does not compare them with the number
  // of items sent.
  std::int64_t acknowledged = 0;
  std::int64_t skipped = 0;
  std::int64_t current_revision = 0;
  std::int64_t queued_products = 0;
  std::string source;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(
        field("success", &AckResult::success), field("acknowledged", &AckResult::acknowledged),
        field("skipped", &AckResult::skipped),
        field("current_revision", &AckResult::current_revision),
        field("queued_products", &AckResult::queued_products), field("source", &AckResult::source));
  }
};

// Reply of the call that opens a full snapshot session.
struct FullStart {
  bool success = false;
  std::string source;
  // session_id and snapshot_revision come back in FullPage, FullFinishRequest and FullFinish, so
  // the steps of one session can be matched. Decoding does not do that matching; it falls to the
  // code that uses the records.
  std::string session_id;
  std::int64_t snapshot_revision = 0;
  std::int64_t total_products = 0;
  std::int64_t max_page_size = 0;
  // Plain text like the other times in these records, so comparing it with a clock needs parsing
  // first.
  std::string expires_at;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("success", &FullStart::success), field("source", &FullStart::source),
                        field("session_id", &FullStart::session_id),
                        field("snapshot_revision", &FullStart::snapshot_revision),
                        field("total_products", &FullStart::total_products),
                        field("max_page_size", &FullStart::max_page_size),
                        field("expires_at", &FullStart::expires_at));
  }
};

// Reply of the call that fetches one page of a snapshot.
struct FullPage {
  bool success = false;
  std::string source;
  std::string session_id;
  std::int64_t snapshot_revision = 0;
  std::int64_t total_products = 0;
  std::int64_t cursor = 0;
  // cursor and next_cursor are separate values from the reply; neither is derived from the other,
  // and a missing key reads as 0, just like a real 0.
  std::int64_t next_cursor = 0;
  bool has_more = false;
  // The count stated by the server, not the size of items; the two can differ without a decoding
  // error.
  std::int64_t rows_in_page = 0;
  // As in Changes, one bad item fails the page, and a page without a list differs from one with an
  // empty list.
  std::optional<std::vector<Product>> items;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(
        field("success", &FullPage::success), field("source", &FullPage::source),
        field("session_id", &FullPage::session_id),
        field("snapshot_revision", &FullPage::snapshot_revision),
        field("total_products", &FullPage::total_products), field("cursor", &FullPage::cursor),
        field("next_cursor", &FullPage::next_cursor), field("has_more", &FullPage::has_more),
        field("rows_in_page", &FullPage::rows_in_page), field("items", &FullPage::items));
  }
};

// Body of the call that closes a snapshot session.
struct FullFinishRequest {
  // The order of members matters to code that fills the record by position: {12, "s", 3} means
  // cursor 12, session s, revision 3. Swapping the two integers would still compile and send each
  // under the other's key.
  std::int64_t last_cursor = 0;
  std::string session_id;
  std::int64_t snapshot_revision = 0;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("last_cursor", &FullFinishRequest::last_cursor),
                        field("session_id", &FullFinishRequest::session_id),
                        field("snapshot_revision", &FullFinishRequest::snapshot_revision));
  }
};

// Reply of the call that closes a snapshot session.
struct FullFinish {
  bool success = false;
  std::string source;
  std::string session_id;
  std::int64_t snapshot_revision = 0;
  // Separate from success: a reply can be successful and still leave this false, and a missing key
  // reads as false too.
  bool completed = false;
  std::string finished_at;
  std::int64_t current_revision = 0;
  std::int64_t queued_products = 0;
  // The same key as in Status, so this reply can report a needed resync without another status
  // call.
  bool full_resync_required = false;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(
        field("success", &FullFinish::success), field("source", &FullFinish::source),
        field("session_id", &FullFinish::session_id),
        field("snapshot_revision", &FullFinish::snapshot_revision),
        field("completed", &FullFinish::completed), field("finished_at", &FullFinish::finished_at),
        field("current_revision", &FullFinish::current_revision),
        field("queued_products", &FullFinish::queued_products),
        field("full_resync_required", &FullFinish::full_resync_required));
  }
};

// One price type of the store's 1C system.
struct PriceType {
  std::string id;
  std::string code;
  std::string name;

  // Compares code and name as well as id, so a renamed price type is unequal to its earlier self.
  friend bool operator==(const PriceType&, const PriceType&) = default;
  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("id", &PriceType::id), field("code", &PriceType::code),
                        field("name", &PriceType::name));
  }
};

// Reply of the price-types method.
struct PriceTypes {
  bool success = false;
  std::string source;
  // A plain vector, unlike items in Changes and FullPage: after reading, a list the reply left out
  // cannot be told from an empty one.
  std::vector<PriceType> items;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("success", &PriceTypes::success),
                        field("source", &PriceTypes::source), field("items", &PriceTypes::items));
  }
};

}  // namespace scanlume::api2
