// Failed assertions of project code: two Err log lines (the assertion with its place, then the
// stack) and an Exception with the first line's text. LARCH_ASSERT is the project's assert; glibc's
// own assert cannot throw (its failure function is noexcept), so project code does not use it.
#pragma once

[[noreturn]] void AssertFailed(const char* expr, const char* file, int line);
// UTF-16 texts, converted to Windows-1251 (cut to 1023 bytes each) before AssertFailed.
[[noreturn]] void AssertFailed(const char16_t* expr, const char16_t* file, int line);

#define LARCH_ASSERT(cond) ((cond) ? static_cast<void>(0) : AssertFailed(#cond, __FILE__, __LINE__))
