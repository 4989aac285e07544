#include "app/foreground_mode.h"

#include <memory>

#include "base/string_builder.h"
#include "platform/service_notify.h"

void ForegroundServer::started() {
  StringBuilder notice;
  notice.Append("READY=1\nSTATUS=Listening on port ").AppendUInt(port());
  // False also when no manager listens (run by hand): the normal case, nothing to report.
  (void)platform::NotifyServiceManager(notice.CStr());
}

void ForegroundServer::stopping() {
  if (stopNotice) return;
  stopNotice = true;
  (void)platform::NotifyServiceManager("STOPPING=1\nSTATUS=Stopping");  // as in started()
}

void runForegroundServer() {
  std::unique_ptr<ForegroundServer> server(new ForegroundServer);
  server->run();       // returns once the server has stopped
  server->stopping();  // nothing when the stop already said so
  server->finish();
}
