// The signals, as libuv reports them, that end a console run in order, and the one that reloads
// the settings (0 where there is none).
#pragma once

#include <csignal>

namespace platform {

#ifdef _WIN32
// Ctrl+C, Ctrl+Break, and the console window closing (reported as SIGHUP; Windows ends the
// process a few seconds later, time enough to stop in order). No signal reloads.
inline constexpr int kStopSignals[] = {SIGINT, SIGBREAK, SIGHUP};
inline constexpr int kReloadSignal = 0;
#else
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT};
// As daemons do, a hang-up reloads the settings instead of ending the process.
inline constexpr int kReloadSignal = SIGHUP;
#endif

}  // namespace platform
