#include "server/set_settings_request.h"

#include <span>

#include "base/memory_buffer.h"
#include "base/tagged_writer.h"
#include "server/client.h"
#include "server/server.h"
#include "server/settings_history.h"

SetSettingsRequest::SetSettingsRequest(Client& connection, NioTag& item) : Request(connection) {
  if (item.size != 0) {
    // Sizes above 0x7FFFFFFF are refused by the reader, so the count fits.
    char* bytes = text.Resize(static_cast<int32_t>(item.size));
    item.reader->Read(bytes, item.size);
    item.size = 0;
  }
}

bool SetSettingsRequest::onItem(NioTag& item) {
  switch (item.tag) {
    case kVersionTag: {
      uint8_t value[4];
      item.ReadValue(value, sizeof value);
      version = static_cast<uint32_t>(value[0]) | static_cast<uint32_t>(value[1]) << 8 |
                static_cast<uint32_t>(value[2]) << 16 | static_cast<uint32_t>(value[3]) << 24;
      return true;
    }
    case kOsUserTag:
      item.ReadString(osUser);
      return true;
    case kComputerTag:
      item.ReadString(computer);
      return true;
    case kClientVersionTag:
      item.ReadString(clientVersion);
      return true;
    case kDigestTag:
      item.ReadValue(digest.data(), digest.size());  // exactly 32 bytes, else refused
      haveDigest = true;
      return true;
    case kAllowLockoutTag:
      allowLockout = true;
      return true;
    case kEndTag:
      apply();
      return false;
    default:
      return true;
  }
}

void SetSettingsRequest::apply() {
  ChangeOrigin origin;
  origin.osUser = osUser;
  origin.computer = computer;
  origin.clientVersion = clientVersion;
  origin.address = client->addressText();
  // The texts the change was prepared against: the one this connection was last served, and the
  // one the client says it read (on another connection, say).
  SettingsDigest expected[2];
  size_t count = 0;
  if (client->servedSettings() != nullptr) expected[count++] = *client->servedSettings();
  if (haveDigest) expected[count++] = digest;
  // The address the new masks must still serve, unless the client overrides that.
  sockaddr_storage peer = {};
  int length = sizeof peer;
  const bool keepPeer =
      !allowLockout &&
      uv_tcp_getpeername(client->handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  uint32_t newVersion = version;
  client->server()->setSettings(text, newVersion, origin, std::span(expected, count),
                                keepPeer ? &peer : nullptr);
  client->setServedSettings(settingsDigest(text));
  MemoryBuffer reply;
  {
    TaggedBufferWriter writer(reply);
    writer.WriteUInt32(kVersionTag, newVersion);
  }
  client->send(reply);
}
