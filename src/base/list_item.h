// ListItem: the node of an intrusive doubly linked list (clients, requests). The list's owner
// links and unlinks its items and destroys them through the virtual destructor.
#pragma once

class ListItem {
 public:
  ListItem() noexcept = default;
  ListItem(const ListItem&) = delete;
  ListItem& operator=(const ListItem&) = delete;
  virtual ~ListItem() = default;

  ListItem* next = nullptr;      // set by the list's owner
  ListItem* previous = nullptr;  // set by the list's owner
};
