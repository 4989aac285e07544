// StackWalker: symbols for the process's code addresses, made for one capture, rendering or crash
// report and destroyed right after it. It owns its module list; the debugging library itself stays
// loaded once found. Every use happens under StackWalkerLock (the library is not thread-safe).
#pragma once

#include <cstdint>
#include <vector>

#include "base/string_builder.h"
#include "platform/debug_symbols.h"

// One resolved frame of a crash report.
struct StackFrameInfo {
  uint64_t address = 0;
  char name[1024] = {};
  char undecoratedName[1024] = {};
  char fullName[1024] = {};
  uint32_t lineNumber = 0;
  char fileName[1024] = {};  // cut to "src/..." where it can be
  char moduleName[1024] = {};
};

class StackWalker {
 public:
  StackWalker();  // for the current process
  virtual ~StackWalker() = default;

  // Loads the library if needed and lists the process's modules; true when modules were listed.
  // Raises Exception with the loader's text when the library lacks an entry point.
  bool Init();
  bool LibraryLoaded() const { return libraryLoaded; }

  // Appends one record per frame (inlined functions expanded) of the addresses given, innermost
  // first; `faultAddress` (0: none) marks the frame that is a faulting instruction rather than a
  // return address. False (no records) without the library.
  bool Walk(std::vector<StackFrameInfo>& list, const uint64_t* frames, size_t count,
            uint64_t faultAddress);

  // Names one address for a rendered line: calls `line` once per function (inlined ones first)
  // with the function ("?" when unknown) and the source ("src/x.cpp:12", or empty).
  template <typename Line>
  void Describe(uint64_t address, bool returnAddress, Line&& line);
  // Module file name of the address, or empty.
  void ModuleOf(uint64_t address, char* out, size_t size);

  uint32_t processId;
  bool modulesLoaded = false;

 private:
  static constexpr int kMaxInline = 16;
  int Locate(uint64_t address, bool returnAddress);

  bool libraryLoaded = false;
  platform::DebugSymbols symbols;
  platform::CodeLocation locations[kMaxInline];
};

// The source file as shown in stack lines: from "src" of a ".../trunk/src/" directory, else from
// "projects/", else from the first "src/" directory; otherwise the whole name. Null gives "".
const char* CutStackFileName(const char* path);

// The stack of the calling thread from the faulting instruction outwards (the fault handler's own
// frames left out), rendered as crash report lines: "Stack [" + address + "] " + name + " " + file
// + " (" + line + ")" [+ " module: " + module] + "\r\n".
void AppendThreadStack(StringBuilder& text, uint64_t faultAddress);
// The same lines for recorded addresses (the faulting instruction, if known, first).
void AppendStackLines(StringBuilder& text, const uint64_t* frames, size_t count,
                      uint64_t faultAddress);

// The one process-wide lock around every capture, rendering and crash report. Recursive for its
// owner, so that a fault reported while the thread held it does not deadlock.
class StackWalkerLock {
 public:
  StackWalkerLock();
  ~StackWalkerLock();
  StackWalkerLock(const StackWalkerLock&) = delete;
  StackWalkerLock& operator=(const StackWalkerLock&) = delete;
  // After a jump out of a crashed capture or rendering: releases what the thread still holds.
  static void ReleaseHeldByThisThread();
};

template <typename Line>
void StackWalker::Describe(uint64_t address, bool returnAddress, Line&& line) {
  int n = Locate(address, returnAddress);
  if (n == 0) {
    line("?", "");
    return;
  }
  for (int i = 0; i < n; ++i) {
    StringBuilder source;
    if (locations[i].file[0])
      source.Append(CutStackFileName(locations[i].file))
          .Append(':')
          .AppendFormat("%lu", static_cast<unsigned long>(locations[i].line));
    line(locations[i].function[0] ? locations[i].function : "?", source.CStr());
  }
}
