// Starting a service's program for the local service manager.
#pragma once

#include <string>

namespace svcmgr {

// Starts the program (a command line, see SplitCommandLine) as a daemon for the service of that
// name under root, and records it as START_PENDING with a fresh control socket path. The program
// runs only once the record names it. Returns false with errno set when the program could not be
// started (an exec failure included); the record then reads as stopped. Called under the service's
// start lock.
bool SpawnService(const std::string& root, const std::string& name, const std::string& program);

}  // namespace svcmgr
