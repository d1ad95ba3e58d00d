/*
 * Runs a WebSocket server on its own io threads and hands each accepted connection to the test as
 * a Peer. A connection passes from acceptNext() through the optional TLS handshake to
 * readRequest() and route(), and is listed as a control or session peer once Link has accepted the
 * upgrade. Incoming frames go from Link's read loop into Peer::State, where the test's calls wait
 * for them; outgoing ones go from the Peer to Link's queue. Two locks are involved: one in Impl
 * for the lists of peers, one in each State for what that peer received.
 */
#include "internal/sync/mutex.h"
#include "testing/fakecentral/fakecentral.h"
#include "testing/fakecentral/server_frame.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <array>
#include <condition_variable>
#include <deque>
#include <thread>

namespace scanlume::fakecentral {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

// Frame opcodes of the WebSocket protocol; those from 8 up are control frames.
constexpr int kTextOpcode = 1;
constexpr int kBinaryOpcode = 2;
constexpr int kCloseOpcode = 8;
constexpr int kPingOpcode = 9;
constexpr int kPongOpcode = 10;
// A close frame's payload: normal closure.
constexpr std::string_view kNormalClosure{"\x03\xe8", 2};

// What a Link, on a service thread, shares with the Peer that the test holds. Both own it, so
// messages already received stay readable after the connection is gone. `closed` goes from false
// to true once and stays there.
struct Peer::State {
  sync::Mutex mu;
  std::condition_variable changed;
  std::deque<Message> messages GUARDED_BY(mu);
  std::vector<std::string> pongs GUARDED_BY(mu);
  std::function<void(const Message&)> receiver GUARDED_BY(mu);
  std::function<void(std::string_view)> pongReceiver GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  void deliver(Message message) {
    sync::Lock lock(mu);
    if (receiver) {
      // The receiver is called on a copy with the lock released, so it may itself use the peer's
      // methods that take `mu`. It runs inside the read loop: while it blocks, no further frame of
      // this connection is read, and with a single io thread no other connection moves either.
      auto copy = receiver;
      lock.unlock();
      copy(message);
      return;
    }
    // Messages queued before a receiver was set stay here for next() and receive().
    messages.push_back(std::move(message));
    changed.notify_all();
  }
  void pong(std::string payload) {
    sync::Lock lock(mu);
    if (pongReceiver) {
      auto copy = pongReceiver;
      lock.unlock();
      copy(payload);
      return;
    }
    pongs.push_back(std::move(payload));
    changed.notify_all();
  }
  // Wakes the waiting calls but leaves queued messages in place.
  void end() {
    sync::Lock lock(mu);
    closed = true;
    changed.notify_all();
  }
};

Peer::Peer(Upgrade upgrade, std::shared_ptr<State> state, Send send)
    : upgrade_(std::move(upgrade)), state_(std::move(state)), send_(std::move(send)) {}

void Peer::sendText(std::string text) {
  send_(kTextOpcode, std::move(text));
}
void Peer::sendBinary(std::string bytes) {
  send_(kBinaryOpcode, std::move(bytes));
}
void Peer::sendPing(std::string payload) {
  send_(kPingOpcode, std::move(payload));
}
void Peer::sendFrame(int opcode, std::string payload) {
  send_(opcode, std::move(payload));
}
void Peer::close() {
  // Only queues the frame. waitClosed() turns true when the read loop ends, not when this is sent.
  send_(kCloseOpcode, std::string(kNormalClosure));
}

// Messages that came before the connection ended are still handed out, one a call; nullopt follows
// once the queue is empty.
std::optional<Message> Peer::next(milliseconds wait) {
  sync::Lock lock(state_->mu);
  state_->changed.wait_for(lock.native(), wait, [&]() REQUIRES(state_->mu) {
    return !state_->messages.empty() || state_->closed;
  });
  if (state_->messages.empty()) return std::nullopt;
  Message message = std::move(state_->messages.front());
  state_->messages.pop_front();
  return message;
}

// Takes whole messages, so the result may be longer than `size`: asked for 12 bytes, with messages
// of 10 and 20 bytes queued, it returns 30. Text messages met on the way are discarded.
std::string Peer::receive(std::size_t size, milliseconds wait) {
  // One deadline covers all the messages, so a slow trickle cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string joined;
  sync::Lock lock(state_->mu);
  while (joined.size() < size) {
    if (!state_->changed.wait_until(lock.native(), deadline,
                                    [&]() REQUIRES(state_->mu) {
                                      return !state_->messages.empty() || state_->closed;
                                    })) {
      break;
    }
    // The wait succeeded with nothing queued, so the connection has ended.
    if (state_->messages.empty()) break;
    Message& front = state_->messages.front();
    if (!front.text) joined += front.data;
    state_->messages.pop_front();
  }
  return joined;
}

std::vector<std::string> Peer::pongs(std::size_t count, milliseconds wait) {
  sync::Lock lock(state_->mu);
  state_->changed.wait_for(lock.native(), wait,
                           [&]() REQUIRES(state_->mu) { return state_->pongs.size() >= count; });
  // Returns a copy and keeps the list, so `count` is a total since the start: after pongs(1), the
  // next one is awaited with pongs(2).
  return state_->pongs;
}

bool Peer::waitClosed(milliseconds wait) {
  sync::Lock lock(state_->mu);
  return state_->changed.wait_for(lock.native(), wait,
                                  [&]() REQUIRES(state_->mu) { return state_->closed; });
}

void Peer::onMessage(std::function<void(const Message&)> receiver) {
  sync::Lock lock(state_->mu);
  state_->receiver = std::move(receiver);
}

void Peer::onPong(std::function<void(std::string_view)> receiver) {
  sync::Lock lock(state_->mu);
  state_->pongReceiver = std::move(receiver);
}

namespace {

// One WebSocket on its own strand: Beast answers the upgrade, and the frames are read and
// written here, so that the relay's frames of any size are taken as they come (its pong to a
// 64 MiB ping included) and a test can send frames that the protocol's rules forbid. A read
// loop feeds the peer's state, and a queue of frames is written one at a time.
template <class Stream>
class Link : public std::enable_shared_from_this<Link<Stream>> {
 public:
  Link(Stream stream, std::shared_ptr<Peer::State> state)
      : ws_(std::move(stream)), state_(std::move(state)) {}

  // Each pending operation's handler holds a shared pointer to the link. When the last one
  // finishes without starting another, the link is destroyed and its socket closed.
  template <class Accepted>
  void accept(http::request<http::string_body> request, Accepted accepted) {
    request_ = std::move(request);
    ws_.async_accept(request_, [self = this->shared_from_this(), accepted](beast::error_code ec) {
      if (ec) {
        self->state_->end();
        return;
      }
      // Lists the peer before the first frame is read.
      accepted();
      self->readHeader();
    });
  }

  void send(int opcode, std::string data) {
    // May be called from any thread. Posting to the stream's strand means that `queue_`,
    // `pending_` and `writing_` are touched only there and need no lock.
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), opcode, data = std::move(data)]() mutable {
                // The payload goes out as it is, never copied: a test may have made all the
                // memory beyond it fail.
                self->queue_.push_back(Frame{serverFrameHeader(opcode, data.size()), std::move(data)});
                // Only one write may be under way on the stream, or frames would mix; a running
                // one picks up the queue when it completes.
                if (!self->writing_) self->writeNext();
              });
  }

 private:
  // The layer beneath the WebSocket, so reads and writes here bypass Beast's own framing.
  Stream& stream() { return ws_.next_layer(); }

  void readHeader() {
    net::async_read(stream(), net::buffer(header_, 2),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->state_->end();
                        return;
                      }
                      const int length = self->header_[1] & 0x7F;
                      // The 7-bit length is the size itself up to 125; 126 and 127 announce a 2-
                      // or 8-byte length instead. For a second byte of 0xFE the length bits give
                      // 126 and the top bit is set, so 2 length bytes and a 4-byte key follow.
                      const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
                      const std::size_t key = (self->header_[1] & 0x80) != 0 ? 4 : 0;
                      self->readLengthAndKey(extended, key);
                    });
  }

  void readLengthAndKey(std::size_t extended, std::size_t key) {
    net::async_read(
        stream(), net::buffer(header_ + 2, extended + key),
        [self = this->shared_from_this(), extended, key](beast::error_code ec, std::size_t) {
          if (ec) {
            self->state_->end();
            return;
          }
          std::uint64_t size = self->header_[1] & 0x7F;
          if (extended > 0) {
            size = 0;
            // The extended length comes high byte first: bytes 0x01 0x00 give 256.
            for (std::size_t i = 0; i < extended; ++i) size = (size << 8) | self->header_[2 + i];
          }
          // Tested before readPayload() sizes its buffer, so an announced length alone cannot
          // cause a huge allocation.
          if (size > kMaxPayload) {
            self->state_->end();
            return;
          }
          // The key stays in `header_`, right after the length bytes. That is sound because the
          // next header is read only once this payload has been unmasked.
          self->readPayload(static_cast<std::size_t>(size), key > 0 ? self->header_ + 2 + extended
                                                                    : nullptr);
        });
  }

  void readPayload(std::size_t size, const unsigned char* key) {
    payload_.resize(size);
    net::async_read(stream(), net::buffer(payload_),
                    [self = this->shared_from_this(), key](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->state_->end();
                        return;
                      }
                      // Leaves `payload_` empty for the next frame while this one is moved on to
                      // the peer's state.
                      std::string payload = std::exchange(self->payload_, {});
                      if (key) {
                        // Undoes the masking: the 4-byte key is repeated along the payload, so
                        // byte 5 uses key byte 1.
                        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
                      }
                      // The low four bits are the opcode. Frames with an opcode not handled below,
                      // pings included, are read and passed over.
                      const int opcode = self->header_[0] & 0x0F;
                      if (opcode == kTextOpcode || opcode == kBinaryOpcode) {
                        self->state_->deliver(Message{opcode == kTextOpcode, std::move(payload)});
                      } else if (opcode == kPongOpcode) {
                        self->state_->pong(std::move(payload));
                      } else if (opcode == kCloseOpcode) {
                        // No further read is started, which lets go of the link unless a write is
                        // still pending.
                        self->state_->end();
                        return;
                      }
                      self->readHeader();
                    });
  }

  void writeNext() {
    // Moved out, never assigned over: an assignment would keep the sent frame's storage.
    { Frame sent = std::move(pending_); }
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The frame moves into a member because the write refers to its bytes until it completes.
    pending_ = std::move(queue_.front());
    queue_.pop_front();
    // Header and payload go out as two buffers of a single write, so they need not be joined into
    // one string.
    const std::array<net::const_buffer, 2> frame{net::buffer(pending_.header),
                                                 net::buffer(pending_.payload)};
    net::async_write(stream(), frame,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       // The peer's state is not told here; the end of the connection is reported
                       // by the read loop.
                       if (ec) {
                         self->writing_ = false;
                         return;
                       }
                       self->writeNext();
                     });
  }

  // The largest frame taken from the relay; a larger one ends the connection.
  static constexpr std::uint64_t kMaxPayload = 128ull << 20;

  ws::stream<Stream> ws_;
  http::request<http::string_body> request_;
  std::shared_ptr<Peer::State> state_;
  // Room for the longest header: 2 bytes, an 8-byte length and a 4-byte key.
  unsigned char header_[14] = {};
  std::string payload_;
  struct Frame {
    std::string header;
    std::string payload;
  };
  std::deque<Frame> queue_;
  Frame pending_;  // being written
  bool writing_ = false;
};

// For "/ws/vnc/relay/session/s%201?v=a%20b" the path ends in "s 1", rawQuery is "v=a%20b" and
// query maps "v" to "a b". A key given twice keeps its last value. A target that does not parse
// becomes the path unchanged, with no query.
Upgrade upgradeOf(const http::request<http::string_body>& request) {
  Upgrade upgrade;
  const std::string target(request.target());
  upgrade.target = target;
  upgrade.host = std::string(request[http::field::host]);
  upgrade.userAgent = std::string(request[http::field::user_agent]);
  // The parsed view refers to the characters of `target`, which therefore has to outlive it.
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    upgrade.path = target;
    return upgrade;
  }
  upgrade.path = parsed->path();
  upgrade.rawQuery = parsed->encoded_query();
  for (auto param : parsed->params()) upgrade.query[param.key] = param.value;
  return upgrade;
}

}  // namespace

// The io threads add to the two lists and the test's threads wait on them through `changed`. Peers
// are not removed when they close, so an index keeps naming the same connection and the counts
// include ended ones.
struct Service::Impl {
  Options options;
  // The TLS settings outlive the streams, which die with the io context.
  std::optional<net::ssl::context> ssl;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;

  mutable sync::Mutex mu;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Peer>> controls GUARDED_BY(mu);
  std::map<std::string, std::vector<std::shared_ptr<Peer>>> sessions GUARDED_BY(mu);

  void acceptNext() {
    // Each socket gets its own strand, which keeps one connection's handlers from overlapping even
    // with several io threads.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      if (ssl) {
        auto stream =
            std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *ssl);
        // The handler holds the stream during the handshake; if that fails, letting go of it
        // closes the connection.
        stream->async_handshake(net::ssl::stream_base::server, [this, stream](beast::error_code e) {
          if (!e) readRequest(std::move(*stream));
        });
      } else {
        readRequest(beast::tcp_stream(std::move(socket)));
      }
      // The next accept starts without waiting for this connection's handshake or request, so a
      // stalled client does not hold up others.
      acceptNext();
    });
  }

  template <class Stream>
  void readRequest(Stream stream) {
    // Keeps stream, buffer and request together on the heap, as all three must stay in place until
    // the read completes.
    struct Reading {
      explicit Reading(Stream s) : stream(std::move(s)) {}
      Stream stream;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
    };
    auto reading = std::make_shared<Reading>(std::move(stream));
    http::async_read(reading->stream, reading->buffer, reading->request,
                     [this, reading](beast::error_code ec, std::size_t) {
                       if (!ec) route(std::move(reading->stream), std::move(reading->request));
                     });
  }

  template <class Stream>
  void route(Stream stream, http::request<http::string_body> request) {
    Upgrade upgrade = upgradeOf(request);
    const bool control = upgrade.path == options.controlPath;
    const bool session = upgrade.path.starts_with(kSessionPrefix);
    if (!control && !session) return;  // dropped: the relay sees its handshake fail
    auto state = std::make_shared<Peer::State>();
    auto link = std::make_shared<Link<Stream>>(std::move(stream), state);
    // The peer refers to its link weakly, so a test that keeps a Peer does not keep the connection
    // open; sends after the link is gone are dropped silently.
    std::weak_ptr<Link<Stream>> weak = link;
    auto peer = std::make_shared<Peer>(upgrade, state, [weak](int opcode, std::string data) {
      if (auto alive = weak.lock()) alive->send(opcode, std::move(data));
    });
    // Runs only after a successful upgrade, so a peer that a wait returns has been accepted.
    link->accept(std::move(request), [this, peer, control, upgrade] {
      sync::Lock lock(mu);
      if (control) {
        controls.push_back(peer);
      } else {
        // The id is what follows the prefix: "/ws/vnc/relay/session/s1" is listed under "s1",
        // after earlier connections with that id.
        sessions[upgrade.path.substr(kSessionPrefix.size())].push_back(peer);
      }
      changed.notify_all();
    });
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The handlers use Impl through a bare pointer, so the threads must be stopped and joined before
// it is destroyed. Do not destroy the service from a receiver: its thread would have to join
// itself.
Service::~Service() {
  impl_->ioc.stop();
  for (auto& thread : impl_->threads) thread.join();
}

Result<std::unique_ptr<Service>> Service::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  try {
    if (!impl->options.certFile.empty() && !impl->options.keyFile.empty()) {
      impl->ssl.emplace(net::ssl::context::tls_server);
      impl->ssl->use_certificate_chain_file(impl->options.certFile);
      impl->ssl->use_private_key_file(impl->options.keyFile, net::ssl::context::pem);
    }
    // Port 0 lets the system pick a free one, which port() reads back.
    tcp::endpoint endpoint(net::ip::make_address(impl->options.host), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
  } catch (const std::exception& e) {
    return fail(std::string("fake central: ") + e.what());
  }
  // Comes before the threads start, because run() returns at once when the context has no work;
  // the pending accept is that work.
  impl->acceptNext();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl->options.ioThreads); ++i) {
    impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
  }
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Service::url() const {
  // An IPv6 address needs brackets in a URL: "::1" becomes "[::1]".
  const std::string host = impl_->options.host.find(':') == std::string::npos
                               ? impl_->options.host
                               : "[" + impl_->options.host + "]";
  return (impl_->ssl ? "https://" : "http://") + host + ":" + std::to_string(port());
}

std::uint16_t Service::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::shared_ptr<Peer> Service::waitControl(std::size_t index, milliseconds wait) {
  sync::Lock lock(impl_->mu);
  impl_->changed.wait_for(lock.native(), wait,
                          [&]() REQUIRES(impl_->mu) { return impl_->controls.size() > index; });
  // Checked again because the wait may have run out, in which case the result is null.
  return impl_->controls.size() > index ? impl_->controls[index] : nullptr;
}

std::size_t Service::controlCount() const {
  sync::Lock lock(impl_->mu);
  return impl_->controls.size();
}

std::shared_ptr<Peer> Service::waitSession(const std::string& id, std::size_t index,
                                           milliseconds wait) {
  sync::Lock lock(impl_->mu);
  auto has = [&]() REQUIRES(impl_->mu) {
    auto found = impl_->sessions.find(id);
    return found != impl_->sessions.end() && found->second.size() > index;
  };
  impl_->changed.wait_for(lock.native(), wait, has);
  // Indexing with `id` adds no empty list here, since has() has just found one with enough peers.
  return has() ? impl_->sessions[id][index] : nullptr;
}

std::size_t Service::sessionCount(const std::string& id) const {
  sync::Lock lock(impl_->mu);
  auto found = impl_->sessions.find(id);
  return found == impl_->sessions.end() ? 0 : found->second.size();
}

}  // namespace scanlume::fakecentral
