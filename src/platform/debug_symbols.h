// DebugSymbols: names for code addresses of this process from its debugging information. The
// library that reads it (elfutils libdw) is loaded at run time and stays loaded once found; the
// module list, made from the process's memory map, is kept and extended when an address falls
// outside it. Callers serialise every use.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// The system's header names its LoadLibraryA LoadLibrary by a macro; undone here, once the
// header has been read, so that DebugSymbols::LoadLibrary keeps its name in every source.
#include <windows.h>
#undef LoadLibrary
#endif

struct Dwfl_Module;

namespace platform {

// What loading the debugging library gave.
enum class DebugLibraryState { kLoaded, kMissing, kEntryMissing };

// One function at a code address: inlined functions come first, then the functions they were
// inlined into, outwards. Texts are zero-terminated and cut to fit.
struct CodeLocation {
  char function[1024];  // demangled name; empty when unknown
  char file[1024];      // source file path as recorded in the debugging information; may be empty
  uint32_t line;        // 0 when unknown
};

class DebugSymbols {
 public:
  DebugSymbols() = default;
  struct Session;
  ~DebugSymbols();
  DebugSymbols(const DebugSymbols&) = delete;
  DebugSymbols& operator=(const DebugSymbols&) = delete;

  // Loads the library (once per process); the caller serialises all use of this class.
  static DebugLibraryState LoadLibrary();
  // The loader's text for the last failure to load the library or one of its entry points.
  static const char* LibraryErrorText();
  // Test hook: the file name used by the next load; null restores the library's real name. Any
  // library loaded so far stays mapped but is no longer used.
  static void SetLibraryNameForTest(const char* name);

  static uint32_t ProcessId();

  // Lists the process's modules; symbol files are searched beside each module, in the program's
  // directory, in /usr/lib/debug and, when DEBUGINFOD_URLS is set, through debuginfod (libdw's own
  // mechanism). False when the library is not loaded or no module was listed.
  bool ReportModules();
  // Fills up to `max` locations for the address, innermost first, and returns how many. A return
  // address is looked up one byte back so that the call, not the next line, is named. What an
  // address gave is kept (bounded) and given again without reading the debugging information.
  int Locate(uint64_t address, bool returnAddress, CodeLocation* out, int max);
  // The file name (without directory) of the module holding the address; false when none does.
  bool ModuleName(uint64_t address, char* out, size_t size);

 private:
  Dwfl_Module* ModuleAt(uint64_t address);
  int LocateUncached(uint64_t pc, CodeLocation* out, int max);

  Session* session = nullptr;  // not owned: the process's module list, kept between uses
  bool refreshed = false;      // the list was (re)made during this object's use
};

}  // namespace platform
