// The set of connected clients, and the writing of every frame to all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform.h"
#include "task_group.h"

// How long one frame's write to one client may take in total. A client that
// stops reading would otherwise hold the registry lock, and with it every
// other client and the monitoring loop, until its connection broke.
inline constexpr std::chrono::milliseconds kWriteTimeLimit{2000};

struct Client {
  std::shared_ptr<Connection> conn;  // shared with the client's own task
  std::int64_t id = 0;
};

// The registry. AddClient, RemoveClient and Broadcast each hold clientLock
// from start to end, network writes included, so frames never interleave on a
// connection and arrive in the order Broadcast was called.
struct Server {
  // Registers `conn` under the next identifier (1, 2, 3, ..., never reused)
  // and prints the connect line.
  Client AddClient(std::shared_ptr<Connection> conn);

  // Unregisters client `id`, prints the disconnect line and closes its
  // connection, which also wakes the client's task from its read. Does
  // nothing for an identifier that is not registered.
  void RemoveClient(std::int64_t id);

  // Writes `data`, one whole frame, to every registered client. A client whose
  // write fails or times out is reported and then removed by a task of its
  // own, after the lock is released; the others still get the frame.
  void Broadcast(std::string_view data);

  // Polls the speaker source once a second and broadcasts what has changed.
  // Never returns.
  void ProcessAndBroadcast();

  std::unordered_map<std::int64_t, Client> clients;
  std::int64_t nextID = 1;
  std::mutex clientLock;
  std::chrono::milliseconds writeLimit = kWriteTimeLimit;

  // Removal tasks started by Broadcast. Declared last so that it is destroyed
  // first: its destructor waits for them while the registry still exists.
  TaskGroup removalTasks;
};

// An empty registry whose first client gets identifier 1.
Server NewServer();
