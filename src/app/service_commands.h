// The service host's entries used by the command line: service mode (no arguments) and the
// management of the service entry ("reg", "unreg", "safe_unreg", "start", "stop", "restart").
#pragma once

// Service mode: enters the service control manager's dispatcher; returns when the service stopped.
void runServiceMode();
void RegisterService();
// Removes the entry (stopping the service first); with safe, only when the entry runs this very
// executable. false when it failed: the service did not stop in time, or it is not registered.
bool unregisterService(bool safe);
// true when the service runs (or was started); false when it is not registered, stopped instead
// of running (the reason from its log is printed) or did not run in time. Other failures leave as
// exceptions.
bool startService();
// true when the service stopped or was not running; false when it is not registered or did not
// stop in time.
bool stopService();
