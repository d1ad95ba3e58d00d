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
// Allocations of at least this many bytes fail.
std::atomic<std::size_t> failFrom{SIZE_MAX};

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  void* p = size >= failFrom.load() ? nullptr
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

}  // namespace
}  // namespace scanlume::vncrelay
