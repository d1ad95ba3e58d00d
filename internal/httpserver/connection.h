#pragma once

// Internal to the server: one accepted connection, and what all connections of a server share.
// Included only by the server's own .cpp files (it brings in Asio).

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/httpserver/server.h"
#include "internal/httpserver/worker_pool.h"
#include "internal/sync/mutex.h"

namespace scanlume::httpserver {

class Connection;

struct ServerShared {
  ServerShared(ServerOptions options, Handler handler)
      : options(std::move(options)),
        handler(std::move(handler)),
        pool(this->options.maxWorkers, std::min<std::size_t>(8, this->options.maxWorkers),
             std::chrono::seconds(30), this->options.startThread) {}

  const ServerOptions options;
  const Handler handler;
  WorkerPool pool;

  sync::Mutex mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections GUARDED_BY(mutex);
  // Open connections by client address, for the per-client cap.
  std::unordered_map<std::string, std::size_t> perClient GUARDED_BY(mutex);
};

// Starts serving requests on an accepted socket; the connection keeps itself alive.
void startConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerShared> shared);
// Ends the pending operations whose deadline has passed; called every few tenths of a second.
void expireConnections(ServerShared& shared);
// Closes every open connection of the server.
void closeConnections(ServerShared& shared);

}  // namespace scanlume::httpserver
