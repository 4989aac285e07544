/*
 * Gathers a new login from tagged items and puts it into effect when the end tag arrives. onItem
 * keeps each value in a field and returns true until that tag, when store checks the login, saves
 * it, updates the server's account, logs the change and replies. A repeated item overwrites the
 * earlier value.
 */
#include "server/set_login_request.h"

#include <cstring>

#include "base/memory_buffer.h"
#include "base/string_builder.h"
#include "base/tagged_writer.h"
#include "diag/exception.h"
#include "diag/system_log.h"
#include "server/client.h"
#include "server/login_guard.h"
#include "server/server.h"

bool SetLoginRequest::onItem(NioTag& item) {
  switch (item.tag) {
    case kNameTag: {  // raw bytes, no wire-text decoding
      CountedString bytes;
      if (item.size != 0) {
        char* chars = bytes.Resize(static_cast<int32_t>(item.size));
        item.reader->Read(chars, item.size);
        item.size = 0;
      }
      // Assigned even for a zero-size item, so an empty name replaces one received before.
      name = bytes;
      return true;
    }
    case kHashTag:
      item.ReadValue(hash, sizeof hash);
      return true;
    case kSaltTag:
      item.ReadValue(salt, sizeof salt);
      return true;
    case kEndTag:
      store();
      return false;
    default:
      return true;
  }
}

void SetLoginRequest::store() {
  AdminAccount candidate;
  candidate.name = name;
  std::memcpy(candidate.hash, hash, sizeof hash);
  std::memcpy(candidate.salt, salt, sizeof salt);
  // Thrown before the save, so a refused name changes neither the file nor the account.
  if (!candidate.readsBack()) throw PeerException("Invalid user name");

  // The file first: when it cannot be written the old login stays in effect, in memory as on
  // disk, and a restart brings back what is in use now.
  AdminAccount& account = client->server()->account();
  candidate.path = account.path;
  candidate.ansiPath = account.ansiPath;
  candidate.save();
  account.name = name;
  std::memcpy(account.hash, hash, sizeof hash);
  std::memcpy(account.salt, salt, sizeof salt);

  StringBuilder line;
  // An empty name is logged as removal of the account.
  if (name.Empty()) {
    line.Append("Account removed by ");
  } else {
    line.Append("Account changed to ");
    LoginGuard::appendUser(line, name);
    line.Append(" by ");
  }
  LoginGuard::appendUser(line, client->userName());
  LoginGuard::appendFrom(line, client->addressText());
  SystemWriteLog(Warn, line.CStr());

  MemoryBuffer reply;
  {
    // The inner scope destroys the writer before the reply is sent.
    TaggedBufferWriter writer(reply);
    writer.WriteBytes(kEndTag, nullptr, 0);
  }
  client->send(reply);
}
