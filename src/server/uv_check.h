// The libuv failure text and uvCheck, the one place where a libuv result code becomes a log line
// or an exception: "<context> error (<name>[<code>]): <text>".
#pragma once

#include <cstdint>

#include "base/counted_string.h"

// context + " error (" + uv_err_name(code) + "[" + code + "]): " + uv_strerror(code)
CountedString uvErrorText(int32_t code, const char* context);
// Code 0 does nothing; otherwise the failure text is logged at Warn (logOnly) or thrown as
// Exception.
void uvCheck(int32_t code, const char* context, bool logOnly);
