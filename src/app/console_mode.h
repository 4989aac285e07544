// Console mode ("--console"): the server runs on the calling thread and reads console commands.
#pragma once

// Constructs the server in console mode, runs it until it stops, finishes and destroys it.
// Failures leave as exceptions.
void runConsoleServer();
