#include "diag/crash_filter.h"

// Plain forms until fault translation and crash reports are built in: no translator is installed,
// and a fault is left to the operating system.
void InstallSystemExceptionTranslator() {}

int RunWithCrashFilter(int (*body)(void* context), void* context) {
  return body(context);
}
