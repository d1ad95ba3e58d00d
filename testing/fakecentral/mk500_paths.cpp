/*
 * Plays an MK500 service under a base path, handing out replies scripted per path. One handler
 * takes every request, records it and takes the next reply for its path under the mutex, then
 * holds, splits or sends it unlocked. A path with no reply left gets its own name back as text.
 */
#include "internal/sync/mutex.h"
#include "testing/fakecentral/mk500_paths.h"

#include <deque>
#include <map>

#include "internal/httpserver/peer_test_support.h"
#include "testing/fakecentral/held_reply.h"

namespace scanlume::fakecentral {

struct MK500Paths::Impl {
  std::string basePath;
  mutable sync::Mutex mu;
  std::map<std::string, std::deque<MK500Reply>> scripts GUARDED_BY(mu);
  std::vector<MK500Request> received GUARDED_BY(mu);
  std::size_t abandoned GUARDED_BY(mu) = 0;
  httpserver::testing::Peer peer;

  void serve(httpserver::Request& request, httpserver::ResponseWriter& w) {
    MK500Request seen{request.method, request.target, request.path, request.rawQuery,
                      request.headers};
    // With base path "/mk", "/mk/a" becomes "/a", the key scripts are stored under. A path outside
    // the base gets a marked name, which shows in the default reply.
    const std::string path = request.path.starts_with(basePath)
                                 ? request.path.substr(basePath.size())
                                 : "<outside " + basePath + ">" + request.path;
    MK500Reply reply{
        .status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "PATH=" + path + "\n"};
    {
      sync::Lock lock(mu);
      received.push_back(std::move(seen));
      if (auto script = scripts.find(path); script != scripts.end() && !script->second.empty()) {
        reply = std::move(script->second.front());
        script->second.pop_front();
      }
    }
    // A caller that leaves before the head is released counts as abandoned, and nothing is sent.
    if (reply.head.valid() && !holdUntilReleased(request, reply.head)) {
      sync::Lock lock(mu);
      ++abandoned;
      return;
    }
    for (const auto& [name, value] : reply.headers) w.header().add(name, value);
    w.writeHeader(reply.status);
    // HEAD gets the status and headers without a body.
    if (request.method == "HEAD") return;
    if (!reply.rest.valid()) {
      w.write(reply.body);
      return;
    }
    // With body "abcdef" and firstPart 2, "ab" is flushed at once and "cdef" follows after the
    // release or 20 seconds. firstPart must not exceed the body's length, or the second substr
    // throws.
    w.write(std::string_view(reply.body).substr(0, reply.firstPart));
    w.flush();
    reply.rest.wait_for(std::chrono::seconds(20));
    w.write(std::string_view(reply.body).substr(reply.firstPart));
  }
};

Result<std::unique_ptr<MK500Paths>> MK500Paths::start(std::string basePath) {
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  self->basePath = std::move(basePath);
  self->peer.start([self](httpserver::Request& request, httpserver::ResponseWriter& w) {
    self->serve(request, w);
  });
  return std::unique_ptr<MK500Paths>(new MK500Paths(std::move(impl)));
}

MK500Paths::MK500Paths(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MK500Paths::~MK500Paths() {
  // Stops the handlers before the Impl they use is destroyed.
  impl_->peer.stop();
}

std::string MK500Paths::url() const {
  return impl_->peer.url() + impl_->basePath;
}

void MK500Paths::script(std::string path, MK500Reply reply) {
  sync::Lock lock(impl_->mu);
  impl_->scripts[std::move(path)].push_back(std::move(reply));
}

std::vector<MK500Request> MK500Paths::requests() const {
  sync::Lock lock(impl_->mu);
  return impl_->received;
}

std::size_t MK500Paths::abandoned() const {
  sync::Lock lock(impl_->mu);
  return impl_->abandoned;
}

}  // namespace scanlume::fakecentral
