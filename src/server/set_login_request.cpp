#include "server/set_login_request.h"

#include <cstring>

#include "base/ini_reader.h"
#include "base/memory_buffer.h"
#include "base/tagged_writer.h"
#include "diag/exception.h"
#include "server/client.h"
#include "server/server.h"

namespace {

// Whether the account reads back from its own file line as it is: a name with "=", a line
// break, a zero byte, a leading "[" or "#", or blanks at its ends would turn into another name
// (or another line) at the next start.
bool ReadsBack(const AdminAccount& account) {
  CountedString text = account.fileText();
  IniReader reader;
  reader.SetContents(text.CStr(), text.Length());
  AdminAccount parsed;
  int32_t lines = 0;
  for (IniReader::Token token = reader.NextToken(); token != IniReader::End;
       token = reader.NextToken()) {
    if (token != IniReader::KeyValue) return false;
    ++lines;
    parsed.name = reader.GetKey();
    if (reader.GetValue().Length() != 2 * (AdminAccount::kSaltSize + AdminAccount::kHashSize))
      return false;
  }
  if (account.name.Empty()) return lines == 0;
  return lines == 1 && parsed.name == account.name;
}

}  // namespace

bool SetLoginRequest::onItem(NioTag& item) {
  switch (item.tag) {
    case kNameTag: {  // raw bytes, no wire-text decoding
      CountedString bytes;
      if (item.size != 0) {
        char* chars = bytes.Resize(static_cast<int32_t>(item.size));
        item.reader->Read(chars, item.size);
        item.size = 0;
      }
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
  if (!ReadsBack(candidate)) throw Exception("Invalid user name");

  AdminAccount& account = client->server()->account();
  account.name = name;
  std::memcpy(account.hash, hash, sizeof hash);
  std::memcpy(account.salt, salt, sizeof salt);
  account.save();

  MemoryBuffer reply;
  {
    TaggedBufferWriter writer(reply);
    writer.WriteBytes(kEndTag, nullptr, 0);
  }
  client->send(reply);
}
