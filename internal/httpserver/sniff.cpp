/*
 * Guesses a content type from leading bytes, falling back to plain text or a generic binary type.
 * sniffContentType trims the data to a fixed length and runs it through signature checks in a set
 * order, returning at the first hit. Constant tables hold most signatures, and small matchers
 * compare them exactly, under a mask or as HTML tags, while MP4 has a parser of its own. If no
 * signature fits, a scan for control bytes decides between text and binary.
 */
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/httpserver/mime.h"

namespace scanlume::httpserver {
namespace {

constexpr std::size_t kSniffLength = 512;

bool isWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

std::string_view skipWhiteSpace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhiteSpace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// An HTML signature after white space: its letters in any case, then a space or ">".
bool matchesHTML(std::string_view data, std::string_view signature) {
  data = skipWhiteSpace(data);
  // The extra byte is the one after the signature, read at the end, so data that stops right after
  // "<br" does not match.
  if (data.size() < signature.size() + 1) return false;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds a letter to upper case: 'd' (0x64) becomes 'D' (0x44). Signatures
    // must therefore be written in upper case; their other characters are compared exactly.
    if (signature[i] >= 'A' && signature[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(signature[i])) return false;
  }
  // The end byte keeps a short tag from matching a longer one: for "<body>" the signature "<B"
  // finds "o" here and fails, while "<BODY" finds ">".
  const char end = data[signature.size()];
  return end == ' ' || end == '>';
}

// The pattern's bytes where the mask has bits, compared after masking.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask,
                   bool skipSpace = false) {
  if (skipSpace) data = skipWhiteSpace(data);
  // Masked-out bytes must still be present, so the two-byte marks in kMaskedText need four bytes
  // of data.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto masked = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i]);
    if (masked != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

bool matchesMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  // The size is big-endian: bytes 00 00 00 18 give 24. Each byte is widened to unsigned 32 bits
  // first, so the shift by 24 cannot run into a sign bit.
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the data, which keeps the loop's reads in range; as the caller
  // trims to 512 bytes, a larger box does not match.
  if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // With a size of 24 this looks at offsets 8, 16 and 20; a size of 8 or less leaves nothing to
  // look at, so the match fails.
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) do not count as binary, nor does
// any byte from 0x20 up, so UTF-8 text passes.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view prefix;
  const char* type;
};

// The mask must be at least as long as the pattern, whose length bounds the index into both. A
// pattern bit must be zero wherever its mask bit is, or the entry could never match.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

constexpr std::string_view kHTMLSignatures[] = {"<!DOCTYPE HTML",
                                                "<HTML",
                                                "<HEAD",
                                                "<SCRIPT",
                                                "<IFRAME",
                                                "<H1",
                                                "<DIV",
                                                "<FONT",
                                                "<TABLE",
                                                "<A",
                                                "<STYLE",
                                                "<TITLE",
                                                "<B",
                                                "<BODY",
                                                "<BR",
                                                "<P",
                                                "<!--"};

// In the order the algorithm tries them, after HTML and XML.
constexpr Exact kExactBefore[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
};
constexpr Masked kMaskedText[] = {
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};
// Patterns with zero bytes need the sv suffix: a plain literal would end at the first zero,
// leaving the icon prefixes empty and so matching all input.
constexpr Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
};
constexpr Masked kWebP = {"RIFF\x00\x00\x00\x00WEBPVP"sv,
                          "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "image/webp"};
constexpr Exact kImagesAfterWebP[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};
// "AIFF" and "AVI " stand as separate literals because a hex escape takes every hex digit after
// it, so an "A" directly behind \x00 would become part of the escape.
constexpr Masked kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00"
     "WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};
constexpr Exact kAfterMP4[] = {
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
};
// Only the closing "LP" is compared; the bytes before it can be anything, but the data must reach
// that far.
constexpr Masked kEmbeddedOpenType = {
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"};
constexpr Exact kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

const char* firstExact(std::string_view data, std::span<const Exact> table) {
  for (const Exact& e : table) {
    if (data.starts_with(e.prefix)) return e.type;
  }
  return nullptr;
}

const char* firstMasked(std::string_view data, std::span<const Masked> table) {
  for (const Masked& m : table) {
    if (matchesMasked(data, m.pattern, m.mask)) return m.type;
  }
  return nullptr;
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));
  for (std::string_view signature : kHTMLSignatures) {
    if (matchesHTML(data, signature)) return "text/html; charset=utf-8";
  }
  if (matchesMasked(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  if (const char* type = firstExact(data, kExactBefore)) return type;
  if (const char* type = firstMasked(data, kMaskedText)) return type;
  if (const char* type = firstExact(data, kImages)) return type;
  if (matchesMasked(data, kWebP.pattern, kWebP.mask)) return kWebP.type;
  if (const char* type = firstExact(data, kImagesAfterWebP)) return type;
  if (const char* type = firstMasked(data, kAudioVideo)) return type;
  if (matchesMP4(data)) return "video/mp4";
  if (const char* type = firstExact(data, kAfterMP4)) return type;
  if (matchesMasked(data, kEmbeddedOpenType.pattern, kEmbeddedOpenType.mask))
    return kEmbeddedOpenType.type;
  if (const char* type = firstExact(data, kFontsAndArchives)) return type;
  // One binary byte is enough to decide; empty data has none and ends as plain text.
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace scanlume::httpserver
