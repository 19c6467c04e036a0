#include "client_registry.h"

#include <string>
#include <utility>
#include <vector>

#include "log.h"

Server NewServer() {
  return Server();
}

Client Server::AddClient(std::shared_ptr<Connection> conn) {
  std::lock_guard guard(clientLock);
  Client client{std::move(conn), nextID};
  clients.emplace(client.id, client);
  ++nextID;
  logLine("👥 Client " + std::to_string(client.id) + " connected: " + client.conn->peerAddress());
  return client;
}

void Server::RemoveClient(std::int64_t id) {
  std::lock_guard guard(clientLock);
  auto found = clients.find(id);
  if (found == clients.end())
    return;
  logLine("👋 Client " + std::to_string(id) + " disconnected: " + found->second.conn->peerAddress());
  // Shut down rather than close: the client's task may be blocked in a read
  // on this socket, and the descriptor is released only when the last owner
  // lets go of the connection.
  found->second.conn->shutdown();
  clients.erase(found);
}

void Server::Broadcast(std::string_view data) {
  std::vector<Client> disconnectedClients;
  {
    std::lock_guard guard(clientLock);
    for (auto& [id, client] : clients) {
      std::string error = client.conn->sendAll(data, writeLimit);
      if (!error.empty()) {
        logLine("⚠️ Cannot send data to Client " + std::to_string(id) + ": " + error);
        disconnectedClients.push_back(client);
      }
    }
  }
  // RemoveClient takes the lock, which is not re-entrant: hence tasks of
  // their own, started once the lock is free.
  for (const Client& client : disconnectedClients) {
    std::string error = removalTasks.start([this, id = client.id] { RemoveClient(id); });
    if (!error.empty()) {
      // No thread to spare: wake the client's own task instead, whose failed
      // read unregisters it all the same.
      client.conn->shutdown();
    }
  }
}
