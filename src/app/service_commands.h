// The service host's entries used by the command line: service mode (no arguments) and the
// management of the service entry ("reg", "unreg", "safe_unreg", "start", "stop", "restart").
#pragma once

// Service mode: enters the service control manager's dispatcher; returns when the service stopped.
void runServiceMode();
void RegisterService();
// Removes the entry (stopping the service first); with safe, only when the entry runs this very
// executable.
void unregisterService(bool safe);
// true when the service runs (or was started); failures leave as exceptions.
bool startService();
// true when the service stopped or was not running.
bool stopService();
