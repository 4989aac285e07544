// Asking the person at the terminal for a password: the prompt on standard error, the line read
// from standard input without echo when that is a terminal (platform::ReadSecretLine). Shared by
// larch-client and "larchd --set-login"; no state.
#pragma once

#include "base/counted_string.h"

// The longest password line accepted, in bytes.
inline constexpr int kMaxSecretLength = 1023;

// One line of standard input after the prompt (an empty prompt writes nothing); an IOException
// when standard input ends first or the line is longer than kMaxSecretLength. The buffer the line
// passed through is cleared.
CountedString AskSecret(const char* prompt);
// Whether standard input is a terminal (a person types, so a new password is asked twice).
bool StandardInputIsTerminal();
