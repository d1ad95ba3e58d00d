#include "internal/sync/mutex.h"
#include "testing/fakecentral/fakecentral.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <condition_variable>
#include <deque>
#include <thread>

namespace scanlume::fakecentral {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

constexpr int kTextOpcode = 1;
constexpr int kBinaryOpcode = 2;
constexpr int kPingOpcode = 9;
constexpr int kCloseOpcode = 8;

struct Peer::State {
  sync::Mutex mu;
  std::condition_variable changed;
  std::deque<Message> messages GUARDED_BY(mu);
  std::vector<std::string> pongs GUARDED_BY(mu);
  std::function<void(const Message&)> receiver GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  void deliver(Message message) {
    sync::Lock lock(mu);
    if (receiver) {
      auto copy = receiver;
      lock.unlock();
      copy(message);
      return;
    }
    messages.push_back(std::move(message));
    changed.notify_all();
  }
  void pong(std::string payload) {
    sync::Lock lock(mu);
    pongs.push_back(std::move(payload));
    changed.notify_all();
  }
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
void Peer::close() {
  send_(kCloseOpcode, {});
}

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

std::string Peer::receive(std::size_t size, milliseconds wait) {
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

namespace {

// One WebSocket on its own strand: a read loop that feeds the peer's state and a queue of
// sends written one at a time.
template <class Stream>
class Link : public std::enable_shared_from_this<Link<Stream>> {
 public:
  Link(Stream stream, std::shared_ptr<Peer::State> state)
      : ws_(std::move(stream)), state_(std::move(state)) {}

  template <class Accepted>
  void accept(http::request<http::string_body> request, Accepted accepted) {
    request_ = std::move(request);
    ws_.read_message_max(128ull << 20);
    ws_.auto_fragment(false);
    ws_.control_callback([state = state_](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::pong) state->pong(std::string(payload));
    });
    ws_.async_accept(request_, [self = this->shared_from_this(), accepted](beast::error_code ec) {
      if (ec) {
        self->state_->end();
        return;
      }
      accepted();
      self->read();
    });
  }

  void send(int opcode, std::string data) {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), opcode, data = std::move(data)]() mutable {
                self->queue_.emplace_back(opcode, std::move(data));
                if (!self->writing_) self->writeNext();
              });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->state_->end();
        return;
      }
      Message message{self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data())};
      self->buffer_.consume(self->buffer_.size());
      self->state_->deliver(std::move(message));
      self->read();
    });
  }

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto [opcode, data] = std::move(queue_.front());
    queue_.pop_front();
    auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t = 0) {
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->writeNext();
    };
    if (opcode == kPingOpcode) {
      pending_ = std::move(data);
      ws_.async_ping(ws::ping_data(pending_.data(), pending_.size()),
                     [done](beast::error_code ec) { done(ec); });
    } else if (opcode == kCloseOpcode) {
      ws_.async_close(ws::close_code::normal, [done](beast::error_code ec) { done(ec); });
    } else {
      pending_ = std::move(data);
      ws_.text(opcode == kTextOpcode);
      ws_.async_write(net::buffer(pending_), done);
    }
  }

  ws::stream<Stream> ws_;
  http::request<http::string_body> request_;
  std::shared_ptr<Peer::State> state_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<int, std::string>> queue_;
  std::string pending_;
  bool writing_ = false;
};

Upgrade upgradeOf(const http::request<http::string_body>& request) {
  Upgrade upgrade;
  const std::string target(request.target());
  upgrade.target = target;
  upgrade.host = std::string(request[http::field::host]);
  upgrade.userAgent = std::string(request[http::field::user_agent]);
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
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      if (ssl) {
        auto stream =
            std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *ssl);
        stream->async_handshake(net::ssl::stream_base::server, [this, stream](beast::error_code e) {
          if (!e) readRequest(std::move(*stream));
        });
      } else {
        readRequest(beast::tcp_stream(std::move(socket)));
      }
      acceptNext();
    });
  }

  template <class Stream>
  void readRequest(Stream stream) {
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
    std::weak_ptr<Link<Stream>> weak = link;
    auto peer = std::make_shared<Peer>(upgrade, state, [weak](int opcode, std::string data) {
      if (auto alive = weak.lock()) alive->send(opcode, std::move(data));
    });
    link->accept(std::move(request), [this, peer, control, upgrade] {
      sync::Lock lock(mu);
      if (control) {
        controls.push_back(peer);
      } else {
        sessions[upgrade.path.substr(kSessionPrefix.size())].push_back(peer);
      }
      changed.notify_all();
    });
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
    tcp::endpoint endpoint(net::ip::make_address(impl->options.host), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
  } catch (const std::exception& e) {
    return fail(std::string("fake central: ") + e.what());
  }
  impl->acceptNext();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl->options.ioThreads); ++i) {
    impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
  }
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Service::url() const {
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
  return has() ? impl_->sessions[id][index] : nullptr;
}

std::size_t Service::sessionCount(const std::string& id) const {
  sync::Lock lock(impl_->mu);
  auto found = impl_->sessions.find(id);
  return found == impl_->sessions.end() ? 0 : found->second.size();
}

}  // namespace scanlume::fakecentral
