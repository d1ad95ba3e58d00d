/*
 * Reads and writes WebSocket frames over a Transport, as the client side: frames going out are
 * masked, frames coming in are unmasked if they say so. Writers take turns on one mutex and build
 * each frame in a shared buffer; the reader pulls bytes through its own buffer, which starts with
 * what the handshake read too far. A failed write is remembered and closes the transport, and a
 * read that fails afterwards reports that write error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/sync/mutex.h"
#include "internal/websocket/websocket.h"

namespace scanlume::websocket {
namespace {

constexpr std::size_t kReadBufferSize = 4096;

// XORs data with the four key bytes repeated, eight bytes at a time where it can.
void applyMask(char* data, std::size_t size, const unsigned char key[4]) {
  unsigned char repeated[8];
  for (int i = 0; i < 8; ++i) repeated[i] = key[i % 4];
  std::uint64_t wide;
  std::memcpy(&wide, repeated, sizeof wide);
  std::size_t i = 0;
  // Eight is a multiple of the key's four bytes, so the key stays in step from word to word and
  // into the tail loop. memcpy allows data of any alignment, and loading key and data alike makes
  // the byte order of the machine irrelevant.
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    word ^= wide;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

Conn::Conn(std::unique_ptr<Transport> transport, std::string buffered)
    : transport_(std::move(transport)), buffer_(std::move(buffered)), end_(buffer_.size()) {
  // Refills read kReadBufferSize bytes into the buffer, so it must be at least that large. end_
  // was taken before this growth, so the padding is not read as input.
  if (buffer_.size() < kReadBufferSize) buffer_.resize(kReadBufferSize);
}

Result<void> Conn::writeFrame(int opcode, std::string_view payload) {
  sync::Lock lock(mu_);
  const std::string key = crypto::randomBytes(4);
  frame_.clear();
  // The high bit marks a final frame: each message goes out as one frame.
  frame_ += static_cast<char>(0x80 | (opcode & 0x0F));
  const std::uint64_t size = payload.size();
  // Lengths below 126 fit the second byte; 126 announces two length bytes and 127 eight, highest
  // first. A payload of 300 bytes gives 0xFE 0x01 0x2C.
  if (size < 126) {
    frame_ += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    frame_ += static_cast<char>(0xFE);
    frame_ += static_cast<char>(size >> 8);
    frame_ += static_cast<char>(size & 0xFF);
  } else {
    frame_ += static_cast<char>(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame_ += static_cast<char>((size >> shift) & 0xFF);
  }
  frame_ += key;
  const std::size_t header = frame_.size();
  try {
    frame_ += payload;
  } catch (const std::bad_alloc&) {
    // Nothing of the frame has gone out, but a caller that passes over a failed write (a pong)
    // would otherwise go on as if its peer had the frame: the connection ends as at any failed
    // write, and the process goes on.
    return failWrite(Error(fmt::format("websocket frame of {} bytes: out of memory", size)));
  }
  // Masks the copy in frame_, past the header, so the caller's payload stays untouched.
  applyMask(frame_.data() + header, payload.size(),
            reinterpret_cast<const unsigned char*>(key.data()));
  auto written = transport_->writeAll(frame_);
  releaseLargePayload(frame_);
  if (!written) return failWrite(written.error());
  return written;
}

// Stores the error before closing, so that a reader woken by the close finds it. Only the first
// failure is kept, since later ones may merely follow from the closed transport.
Result<void> Conn::failWrite(Error error) {
  {
    sync::Lock failed(failureMu_);
    if (!writeFailure_) writeFailure_ = error;
  }
  transport_->close();
  return fail(std::move(error));
}

Result<void> Conn::writeJSON(const json::Value& value) {
  return writeFrame(kText, json::write(value, {.sortKeys = true}));
}

// Fills `out` completely or fails. A stream that ends after part of it has arrived is an
// "unexpected EOF"; an end before the first byte keeps its own error.
Result<void> Conn::readFull(std::span<char> out) {
  bool some = false;
  while (!out.empty()) {
    if (begin_ < end_) {
      const std::size_t n = std::min(out.size(), end_ - begin_);
      std::memcpy(out.data(), buffer_.data() + begin_, n);
      begin_ += n;
      out = out.subspan(n);
      some = true;
      continue;
    }
    // Large payloads go straight to their place; small reads refill the buffer.
    const bool direct = out.size() >= kReadBufferSize;
    auto got = direct ? transport_->readSome(out)
                      : transport_->readSome(std::span(buffer_.data(), kReadBufferSize));
    if (!got) {
      if (got.error().is(ErrorKind::endOfStream) && some) return fail("unexpected EOF");
      return fail(got.error());
    }
    some = true;
    if (direct) {
      out = out.subspan(*got);
    } else {
      begin_ = 0;
      end_ = *got;
    }
  }
  return {};
}

Result<int> Conn::readFrame(std::string& payload) {
  auto opcode = readNextFrame(payload);
  if (!opcode) {
    // Its own mutex, not the one writers hold while sending, so a blocked write cannot hold up the
    // reader.
    sync::Lock failed(failureMu_);
    if (writeFailure_) return fail(*writeFailure_);
  }
  return opcode;
}

Result<int> Conn::readNextFrame(std::string& payload) {
  unsigned char head[2];
  if (auto read = readFull(std::span(reinterpret_cast<char*>(head), 2)); !read) {
    return fail(read.error());
  }
  const int opcode = head[0] & 0x0F;
  std::uint64_t size = head[1] & 0x7F;
  if (size == 126 || size == 127) {
    const int count = size == 126 ? 2 : 8;
    unsigned char extended[8];
    if (auto read = readFull(std::span(reinterpret_cast<char*>(extended), count)); !read) {
      return fail(read.error());
    }
    size = bigEndian(extended, count);
  }
  // Checked before the resize, because the length is the peer's word and may be anything up to 64
  // bits.
  if (size > kMaxFramePayload) return fail(std::string(kFrameTooLarge));
  unsigned char key[4];
  const bool masked = (head[1] & 0x80) != 0;
  if (masked) {
    if (auto read = readFull(std::span(reinterpret_cast<char*>(key), 4)); !read) {
      return fail(read.error());
    }
  }
  try {
    payload.resize(size);
  } catch (const std::bad_alloc&) {
    // The bytes stay unread, so this connection cannot go on; the process can.
    return fail(fmt::format("websocket frame of {} bytes: out of memory", size));
  }
  if (auto read = readFull(std::span(payload.data(), payload.size())); !read) {
    return fail(read.error());
  }
  if (masked) applyMask(payload.data(), payload.size(), key);
  // The close frame's payload has been read by now and is left in `payload`; callers see an
  // ordinary end of stream.
  if (opcode == kClose) return fail("EOF", ErrorKind::endOfStream);
  return opcode;
}

void Conn::close() {
  transport_->close();
}

void releaseLargePayload(std::string& payload) {
  // Swapping with an empty string gives the memory back, which clear() need not do. Smaller
  // buffers keep theirs for the next frame.
  if (payload.capacity() > kKeptPayloadCapacity) std::string().swap(payload);
}

}  // namespace scanlume::websocket
