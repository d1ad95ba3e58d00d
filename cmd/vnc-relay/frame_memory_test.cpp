// The memory of the frames the central service sends a session. This binary replaces the
// global allocation functions, to count the bytes held and to make a large allocation fail as
// it does in a process short of address space (the sanitizers' allocator ends the process
// instead), so it runs apart from the relay's other tests.

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "cmd/vnc-relay/relay_test_support.h"
#include "testing/support/eventually.h"

namespace {

std::atomic<std::int64_t> heldBytes{0};
// Allocations of at least this many bytes fail, but for the first `largeAllowed` of them.
std::atomic<std::size_t> failFrom{SIZE_MAX};
std::atomic<int> largeAllowed{0};

bool refused(std::size_t size) {
  return size >= failFrom.load() && largeAllowed.fetch_sub(1) <= 0;
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  void* p = refused(size) ? nullptr
            : alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size == 0 ? 1 : size);
  if (!p) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  heldBytes += static_cast<std::int64_t>(::malloc_usable_size(p));
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  heldBytes -= static_cast<std::int64_t>(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n, 0, false);
}
void* operator new[](std::size_t n) {
  return allocate(n, 0, false);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, 0, true);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, 0, true);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}

namespace scanlume::vncrelay {
namespace {

using testsupport::eventually;

constexpr std::size_t kMiB = 1024 * 1024;

class FrameMemory : public testing::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    // Terminals that take what they are sent and keep none of it.
    fakevnc::Options options;
    options.serve = [this](int fd) {
      char buffer[65536];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received_ += got;
    };
    auto sink = fakevnc::Terminal::start(std::move(options));
    ASSERT_TRUE(sink) << sink.error().message;
    sink_ = std::move(*sink);
    startRelay();
    peer_ = control();
    ASSERT_TRUE(peer_);
  }
  void TearDown() override {
    failFrom = SIZE_MAX;
    largeAllowed = 0;
    RelayTest::TearDown();
  }
  std::shared_ptr<fakecentral::Peer> open(const std::string& id) {
    peer_->sendText(openCommand(id, "127.0.0.1", sink_->port()));
    auto viewer = central_->waitSession(id);
    if (viewer) {
      EXPECT_EQ(viewer->receive(12), "RFB 003.008\n");
    }
    return viewer;
  }

  std::atomic<std::int64_t> received_{0};
  std::unique_ptr<fakevnc::Terminal> sink_;
  std::shared_ptr<fakecentral::Peer> peer_;

  // After a control frame whose memory could not be had: the control connection has ended and
  // is opened again 2 s later, while the one session left still carries data.
  void expectControlReopenedAndSessionCarried(fakecentral::Peer& session) {
    EXPECT_TRUE(peer_->waitClosed());
    ASSERT_TRUE(eventually([&] { return !relay_->status().connected; }));
    failFrom = SIZE_MAX;
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(std::chrono::seconds(2));
    ASSERT_TRUE(central_->waitControl(1));
    EXPECT_TRUE(eventually([&] { return relay_->status().connected; }));

    session.sendBinary("still carried");
    EXPECT_TRUE(eventually([&] { return received_ == 13; }));
    EXPECT_EQ(relay_->sessionCount(), 1);
  }
};

TEST_F(FrameMemory, SessionsIdleAfterLargeFramesHoldNoneOfThem) {
  constexpr int kSessions = 4;
  constexpr std::size_t kFrame = 16 * kMiB;
  constexpr std::size_t kSmallFrame = 64;
  std::vector<std::shared_ptr<fakecentral::Peer>> viewers;
  for (int i = 0; i < kSessions; ++i) {
    viewers.push_back(open("s" + std::to_string(i)));
    ASSERT_TRUE(viewers.back());
  }
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == kSessions; }));
  const std::int64_t before = heldBytes;
  for (auto& viewer : viewers) {
    viewer->sendBinary(std::string(kFrame, 'x'));
    // The fake central service keeps the last payload it sent until it sends the next (one
    // too long to sit inside the string itself, so that it takes that one's place).
    viewer->sendBinary(std::string(kSmallFrame, 'y'));
  }
  ASSERT_TRUE(eventually(
      [&] { return received_ == static_cast<std::int64_t>(kSessions * (kFrame + kSmallFrame)); }));
  // Less than one frame's worth stays, for all the sessions together.
  EXPECT_TRUE(eventually([&] { return heldBytes - before < static_cast<std::int64_t>(kFrame); }))
      << (heldBytes - before) << " bytes still held";
  EXPECT_EQ(relay_->sessionCount(), kSessions);
}

TEST_F(FrameMemory, AFrameWhoseBufferCannotBeHadEndsItsSessionOnly) {
  auto doomed = open("doomed");
  auto other = open("other");
  ASSERT_TRUE(doomed && other);
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 2; }));
  std::string frame(48 * kMiB, 'x');
  failFrom = 32 * kMiB;
  doomed->sendBinary(std::move(frame));
  EXPECT_TRUE(doomed->waitClosed());
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));
  failFrom = SIZE_MAX;

  other->sendBinary("still carried");
  EXPECT_TRUE(eventually([&] { return received_ == 13; }));
  EXPECT_TRUE(relay_->status().connected);
}

// Frames that carry nothing to the terminal hold their buffers no longer than data frames do:
// a ping (and the pong that answers it) or a stray fragment on a session, a ping on the
// control connection.
struct LargeFrame {
  std::string name;
  int opcode;
  bool onControl;
};

class LargeControlFrames : public FrameMemory, public ::testing::WithParamInterface<LargeFrame> {};

TEST_P(LargeControlFrames, LeaveTheirConnectionsHoldingNoneOfThem) {
  constexpr int kSessions = 4;
  constexpr std::size_t kFrame = 16 * kMiB;
  const LargeFrame& c = GetParam();
  std::atomic<int> pongs{0}, smallPongs{0};
  // Counted, not kept: the fake central service holds none of them.
  auto countPongs = [&](std::string_view payload) {
    ++(payload.size() == kFrame ? pongs : smallPongs);
  };
  std::vector<std::shared_ptr<fakecentral::Peer>> viewers;
  for (int i = 0; i < kSessions; ++i) {
    viewers.push_back(open("s" + std::to_string(i)));
    ASSERT_TRUE(viewers.back());
    viewers.back()->onPong(countPongs);
  }
  peer_->onPong(countPongs);
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == kSessions; }));
  const std::int64_t before = heldBytes;
  const auto peers = c.onControl ? std::vector{peer_} : viewers;
  for (const auto& peer : peers) {
    peer->sendFrame(c.opcode, std::string(kFrame, 'p'));
    // Behind it, a small ping: its pong shows that the relay has read the large frame. (A data
    // frame would give back the storage of the frames before it.)
    peer->sendPing("next");
  }
  ASSERT_TRUE(eventually([&] { return smallPongs == static_cast<int>(peers.size()); }));
  if (c.opcode == websocket::kPing) {
    ASSERT_TRUE(eventually([&] { return pongs == static_cast<int>(peers.size()); }));
  }
  // Less than half a frame's worth stays, for all the connections together.
  EXPECT_TRUE(
      eventually([&] { return heldBytes - before < static_cast<std::int64_t>(kFrame / 2); }))
      << (heldBytes - before) << " bytes still held";
  EXPECT_EQ(relay_->sessionCount(), kSessions);
  EXPECT_TRUE(relay_->status().connected);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LargeControlFrames,
    ::testing::Values(LargeFrame{"SessionPing", websocket::kPing, false},
                      LargeFrame{"SessionContinuation", websocket::kContinuation, false},
                      LargeFrame{"SessionPong", websocket::kPong, false},
                      LargeFrame{"ControlPing", websocket::kPing, true}),
    [](const auto& info) { return info.param.name; });

// A pong that cannot be had in memory ends the connection of its ping: a session's ends that
// session, the control connection's is opened again; the relay carries on.
TEST_F(FrameMemory, APongWhoseBufferCannotBeHadEndsItsConnectionOnly) {
  auto doomed = open("doomed");
  auto other = open("other");
  ASSERT_TRUE(doomed && other);
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 2; }));
  std::string sessionPing(24 * kMiB, 'p');
  std::string controlPing(24 * kMiB, 'p');
  // The ping's own buffer is had; the pong's is not.
  failFrom = 16 * kMiB;
  largeAllowed = 1;
  doomed->sendPing(std::move(sessionPing));
  EXPECT_TRUE(doomed->waitClosed());
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));

  largeAllowed = 1;
  peer_->sendPing(std::move(controlPing));
  expectControlReopenedAndSessionCarried(*other);
}

// A control message too large to read in the memory there is ends the control connection, which
// is opened again, and no session.
TEST_F(FrameMemory, AControlMessageThatCannotBeReadEndsTheControlConnectionOnly) {
  auto other = open("other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(eventually([&] { return relay_->sessionCount() == 1; }));
  std::string message = R"({"type":"ping","pad":")" + std::string(24 * kMiB, 'p') + R"("})";
  // The frame's own buffer is had; the message's text, read from it, is not.
  failFrom = 16 * kMiB;
  largeAllowed = 1;
  peer_->sendText(std::move(message));
  expectControlReopenedAndSessionCarried(*other);
}

}  // namespace
}  // namespace scanlume::vncrelay
