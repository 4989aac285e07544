// "larchd --set-login NAME": writes the administrator account while no server needs to run, so
// that an installation has its account before it first listens. The password is read twice from
// the terminal without echo, or once from standard input when that is no terminal (a script); the
// account file (--account FILE, else larchd.sec beside the program) is replaced at once and kept
// private, exactly as a running server stores an account. Runs on the calling thread; no state.
#pragma once

// Writes the account; false (after saying why on standard error) when nothing was written.
bool setLoginOffline(const char* name);
