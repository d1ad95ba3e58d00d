#pragma once

// The central service's media for the tests of the asset cache and the runtime sync: fixed
// replies by path over a loopback listener, and the conditional headers each request carried.

#include <map>
#include <string>
#include <vector>

#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/server.h"
#include "internal/sync/mutex.h"

namespace scanlume::runtime::testing {

class MediaPeer {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    std::string etag{};
    std::string lastModified{};
    std::string contentType = "application/octet-stream";
    std::string location{};
  };

  MediaPeer() {
    peer_.start([this](httpserver::Request& r, httpserver::ResponseWriter& w) { serve(r, w); });
  }

  std::string url() const { return peer_.url(); }
  void set(const std::string& path, Reply reply) {
    sync::Lock lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // "If-None-Match|If-Modified-Since" of every request for the path, in order.
  std::vector<std::string> requests(const std::string& path) {
    sync::Lock lock(mutex_);
    return seen_[path];
  }
  void clearRequests() {
    sync::Lock lock(mutex_);
    seen_.clear();
  }

 private:
  void serve(httpserver::Request& r, httpserver::ResponseWriter& w) {
    Reply reply;
    {
      sync::Lock lock(mutex_);
      seen_[r.path].push_back(r.headers.get("If-None-Match") + "|" +
                              r.headers.get("If-Modified-Since"));
      auto found = replies_.find(r.path);
      if (found == replies_.end()) {
        httpserver::notFound(w);
        return;
      }
      reply = found->second;
    }
    if (!reply.location.empty()) {
      httpserver::redirect(r, w, reply.location, 302);
      return;
    }
    if (reply.status == 200 && !reply.etag.empty() &&
        r.headers.get("If-None-Match") == reply.etag) {
      reply.status = 304;
    }
    w.header().set("Content-Type", reply.contentType);
    if (!reply.etag.empty()) w.header().set("ETag", reply.etag);
    if (!reply.lastModified.empty()) w.header().set("Last-Modified", reply.lastModified);
    w.writeHeader(reply.status);
    if (reply.status == 200) w.write(reply.body);
  }

  sync::Mutex mutex_;
  std::map<std::string, Reply> replies_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<std::string>> seen_ GUARDED_BY(mutex_);
  // Last, so that no request is served once the rest is gone.
  httpserver::testing::Peer peer_;
};

}  // namespace scanlume::runtime::testing
