// The whole process entry of larchd: the log location and limit, the runtime (standard streams,
// locale, fault translation), the application inside the crash frame, and the finish lines.
// main() is only this call; test builds of larchd arm their test hooks and then make it too.
#pragma once

// Exit code 0 for every handled command, 1 when a failure or a fault ended the run.
int runProcess(int argc, char** argv);
