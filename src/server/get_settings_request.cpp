#include "server/get_settings_request.h"

#include "base/memory_buffer.h"
#include "base/tagged_writer.h"
#include "server/client.h"
#include "server/server.h"
#include "server/settings_exchange.h"

namespace {

// The setting keys a client may show on their own.
const char* const kSettingKeys[] = {"common.client_port"};

}  // namespace

bool GetSettingsRequest::run() {
  CountedString text;
  uint32_t version = 0;
  client->server()->getSettings(text, version);
  // A replacement from this connection is then checked against exactly this text.
  client->setServedSettings(settingsDigest(text));

  MemoryBuffer keys;
  {
    TaggedBufferWriter writer(keys);
    for (const char* key : kSettingKeys) writer.WriteAnsiString(kKeyTag, key);
  }
  MemoryBuffer reply;
  {
    TaggedBufferWriter writer(reply);
    writer.WriteBytes(kTextTag, text.CStr(), static_cast<uint64_t>(text.Length()));
    writer.WriteUInt32(kVersionTag, version);
    writer.WriteBytes(kKeysTag, keys.Data(), keys.Size());
  }
  client->send(reply);
  return false;
}
