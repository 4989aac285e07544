// ItemList: an intrusive doubly linked list of ListItem objects (the server's clients and its
// request queue). The list links and unlinks; it never destroys an item, its owner does.
#pragma once

#include "base/list_item.h"

class ItemList {
 public:
  ListItem* first() const noexcept { return head; }
  bool empty() const noexcept { return head == nullptr; }

  void append(ListItem* item) noexcept {
    item->next = nullptr;
    item->previous = tail;
    if (tail != nullptr)
      tail->next = item;
    else
      head = item;
    tail = item;
  }

  // The item must be in this list.
  void unlink(ListItem* item) noexcept {
    if (item->previous != nullptr)
      item->previous->next = item->next;
    else
      head = item->next;
    if (item->next != nullptr)
      item->next->previous = item->previous;
    else
      tail = item->previous;
    item->next = item->previous = nullptr;
  }

  bool contains(const ListItem* item) const noexcept {
    for (const ListItem* i = head; i != nullptr; i = i->next)
      if (i == item) return true;
    return false;
  }

 private:
  ListItem* head = nullptr;  // first item, or null
  ListItem* tail = nullptr;  // last item, or null
};
