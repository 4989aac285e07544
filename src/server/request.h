// Request: the server side of one protocol request of one connection. The connection creates it
// from a request item and makes it current; it is then queued at the server, receives the
// connection's further items through onItem and is run at every check pass until it is done.
// The server's queue owns a queued request; whoever ends it unlinks it first, then destroys it.
#pragma once

#include "base/list_item.h"
#include "base/nio_tagged_reader.h"
#include "base/string_builder.h"

class Client;

class Request : public ListItem {
 public:
  explicit Request(Client& connection) noexcept : client(&connection) {}
  // Clears the connection's current request when it is this one; does not unlink from the queue.
  ~Request() override;

  // Called at each check pass while queued: true keeps the request queued, false ends it.
  virtual bool run() { return false; }
  // False for a request that only waits for its items (only onItem or its connection ends it):
  // it is not queued at the server and costs no check pass however long it waits.
  virtual bool runsAtCheckPass() const { return true; }
  // True while the coming check pass will answer the request and the items that arrive until
  // then are its own (ignored): the connection then handles its items on without a pause.
  virtual bool answersAtNextPass() const { return false; }
  // True for a login that has sent its challenge and waits for the proof.
  virtual bool awaitsLoginProof() const { return false; }
  // The request's class name, for messages.
  virtual StringBuilder& appendName(StringBuilder& text) const = 0;
  // A further complete item of the connection while this request is current: true waits for
  // more, false ends the request at once. Value bytes left unread are discarded by the reader.
  virtual bool onItem(NioTag& item) {
    (void)item;
    return false;
  }

  Client* owner() const noexcept { return client; }
  // In the server's request queue (set by the server's queue alone).
  bool queued() const noexcept { return inQueue; }
  void setQueued(bool value) noexcept { inQueue = value; }

 protected:
  Client* client;  // not owned; the connection outlives its requests (closing it drops them)

 private:
  bool inQueue = false;
};
