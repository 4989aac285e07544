// The Server's TLS port: its certificate and its listener, set up once at start from the settings
// (a change applies at the next start). Connections accepted there are Clients with a TlsChannel;
// everything else (limits, deadlines, masks, requests) is the plain port's. Loop thread only.
#include <uv.h>

#include <cstring>

#include "base/string_builder.h"
#include "diag/system_log.h"
#include "platform/file_system.h"
#include "server/server.h"
#include "server/uv_check.h"

CountedString Server::settingsRelativePath(const CountedString& path) const {
  if (platform::IsAbsolutePath(path.CStr())) return path;
  const char* separator = platform::LastPathSeparator(settingsFile.CStr());
  if (separator == nullptr) return path;
  StringBuilder text;
  text.Append(settingsFile.CStr(), static_cast<int32_t>(separator - settingsFile.CStr() + 1));
  text.Append(path);
  return text.ToString();
}

void Server::listenTls() {
  const uint16_t tlsPort = current.tls.port;
  if (tlsPort == 0) return;  // TLS is off
  CountedString certificate = settingsRelativePath(current.tls.certificate);
  CountedString key = settingsRelativePath(current.tls.privateKey);
  char host[256] = "";
  size_t hostSize = sizeof host;
  if (uv_os_gethostname(host, &hostSize) != 0 || host[0] == 0) std::strcpy(host, "localhost");
  try {
    tlsContext.setUp(certificate.CStr(), key.CStr(), host);
  } catch (const std::exception& e) {
    // A TLS port that was asked for and cannot serve fails the start: an administrator who turned
    // TLS on must not find the server running without it.
    StringBuilder text;
    text.Append("TLS port ").AppendUInt(tlsPort).Append(": ").Append(e.what());
    throw ListenError(text.CStr(), tlsPort, e.what(), ListenError::FromSettings());
  }
  if (tlsContext.generated()) {
    StringBuilder text;
    text.Append("TLS: made a self-signed certificate for \"").Append(host).Append("\" in \"");
    text.Append(certificate).Append("\", its private key in \"").Append(key).Append('"');
    SystemWriteLog(Info, text.CStr());
  }
  uvCheck(uv_tcp_init(&eventLoop, &tlsListener), "Bind socket", false);
  tlsListener.data = this;
  state |= TlsListening;
  int code = bindListener(tlsListener, tlsPort, onConnection);
  if (code != 0) {
    StringBuilder text;
    text.Append(uvErrorText(code, "Bind socket")).Append(" (TLS port ").AppendUInt(tlsPort);
    text.Append(')');
    throw ListenError(text.CStr(), tlsPort, uv_strerror(code));
  }
  tlsListeningPort = tlsPort;
  StringBuilder line;
  line.Append("TLS on port ").AppendUInt(tlsPort).Append(", certificate \"").Append(certificate);
  line.Append("\" fingerprint ").Append(tlsContext.fingerprint());
  SystemWriteLog(Info, line.CStr());
}
