// SocketTaggedReader: a TaggedReader over a connected socket that it does not own, read directly
// or through a TlsClientChannel that it does not own either. Received
// bytes go through its own 64 KiB block, which becomes the reader's window. Every wait for bytes
// is bounded by the reader's time limit. A client never expects the stream to end, so the peer
// closing the connection, at an item boundary or inside one, raises ConnectionClosedException
// naming what was awaited; a time-out raises ReplyTimeoutException.
#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "base/tagged_reader.h"
#include "platform/tcp_socket.h"

class TlsClientChannel;

class SocketTaggedReader : public TaggedReader {
 public:
  static constexpr uint32_t kBlockSize = 65536;

  explicit SocketTaggedReader(platform::SocketHandle handle,
                              TlsClientChannel* tlsChannel = nullptr) noexcept
      : socket(handle), tls(tlsChannel) {}
  ~SocketTaggedReader() override;

  // Milliseconds to wait for each batch of bytes (negative: without limit).
  void SetTimeout(int32_t milliseconds) noexcept { timeoutMs = milliseconds; }
  int32_t Timeout() const noexcept { return timeoutMs; }
  // What is awaited, for the failure texts ("the ping reply").
  void SetAwaited(const char* what) { awaited = what; }
  // Forgets received bytes that nobody has read yet and any pending header.
  void Discard() noexcept;

 protected:
  uint64_t Read(void* destination, uint64_t n) override;
  void Fill() override;

 private:
  // Receives up to n bytes into destination; never returns 0.
  uint64_t Receive(void* destination, uint64_t n);
  [[noreturn]] void RaiseFailure(uint32_t code);

  platform::SocketHandle socket;  // not owned; outlives the reader
  TlsClientChannel* tls;          // not owned; outlives the reader; null: plain bytes
  char* block = nullptr;          // owned; allocated at the first Fill
  int32_t timeoutMs = 30000;
  CountedString awaited = "a reply";
};
