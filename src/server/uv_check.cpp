/*
 * Builds one text from a libuv code and the caller's context, then throws or logs it, so both
 * routes read the same.
 */
#include "server/uv_check.h"

#include <uv.h>

#include "base/string_builder.h"
#include "diag/exception.h"
#include "diag/system_log.h"

CountedString uvErrorText(int32_t code, const char* context) {
  StringBuilder text;
  text.Append(context).Append(" error (").Append(uv_err_name(code)).Append('[');
  text.AppendInt(code).Append("]): ").Append(uv_strerror(code));
  return text.ToString();
}

void uvCheck(int32_t code, const char* context, bool logOnly) {
  // Positive codes count as failures too.
  if (code == 0) return;
  CountedString text = uvErrorText(code, context);
  if (!logOnly) throw Exception(text.CStr());
  SystemWriteLog(Warn, text.CStr());
}
