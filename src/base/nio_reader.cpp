/*
 * Hands out received bytes in arrival order across buffer boundaries. Push and Append add at the
 * back; Read consumes from current and calls Advance to take the next buffer off the queue. A
 * buffer that became current is no longer linked in the queue. total must change with every byte
 * added or consumed, since Available and ReleaseRead rely on it alone.
 */
#include "base/nio_reader.h"

#include <cstring>

#include "base/tagged_reader.h"
#include "diag/assert_failed.h"
#include "diag/exception.h"

NioQueueReader::~NioQueueReader() {
  delete current;
  while (head != nullptr) {
    Buffer* next = head->next;
    delete head;
    head = next;
  }
}

void NioQueueReader::ReleaseRead() noexcept {
  if (total != 0) return;
  delete current;
  current = nullptr;
  // Buffers without unread bytes can still be queued when total is 0.
  while (head != nullptr) {
    Buffer* next = head->next;
    delete head;
    head = next;
  }
  tail = nullptr;
}

void NioQueueReader::Push(Buffer* buffer) {
  // Clamped so that the subtraction below cannot wrap to a huge count.
  if (buffer->position > buffer->end) buffer->position = buffer->end;
  uint32_t unread = buffer->end - buffer->position;
  if (unread > UINT32_MAX - total) {
    delete buffer;
    throw TaggedReaderException("Tag stream buffer overflow");
  }
  buffer->next = nullptr;
  if (tail == nullptr) {
    head = buffer;
  } else {
    tail->next = buffer;
  }
  tail = buffer;
  total += unread;
}

uint32_t NioQueueReader::Append(const void* bytes, uint32_t n) {
  Buffer* last = tail != nullptr ? tail : current;
  if (last == nullptr || n == 0) return 0;
  // Only a current buffer read to its end may be reused; otherwise unread bytes would be lost.
  if (last == current && current->position == current->end) current->Reuse();
  uint32_t room = last->Room();
  uint32_t count = n < room ? n : room;
  if (count > UINT32_MAX - total) count = UINT32_MAX - total;
  if (count == 0) return 0;
  std::memcpy(last->Data() + last->end, bytes, count);
  last->end += count;
  total += count;
  return count;
}

void NioQueueReader::Advance() {
  if (head == nullptr) {
    // More than Available confirmed was asked for; refuse rather than read from nothing.
    ThrowTagStreamEof();
  }
  delete current;
  current = head;
  head = head->next;
  if (head == nullptr) tail = nullptr;
  current->next = nullptr;
}

// With 3 unread bytes in current and 10 in the next buffer, a Read of 5 copies 3, advances, copies
// 2 and leaves total at 8.
void NioQueueReader::Read(void* destination, uint32_t n) {
  char* out = static_cast<char*>(destination);
  while (n != 0) {
    while (current == nullptr || current->position == current->end) Advance();
    uint32_t r = current->end - current->position;
    uint32_t count = n < r ? n : r;
    // total counts every unread byte of every queued block, these among them.
    LARCH_ASSERT(count <= total);
    if (out != nullptr) {
      std::memcpy(out, current->Data() + current->position, count);
      out += count;
    }
    current->position += count;
    total -= count;
    n -= count;
  }
}
