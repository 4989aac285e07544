#include "platform/debug_symbols.h"

#include <dbghelp.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace platform {

// The Debug Help Library (dbghelp.dll), loaded at run time. It reads the symbols of every module
// of the process; for this program's own code those are the DWARF sections the compiler left in
// the executable (or a symbol file beside it that the library finds on its search path).
namespace {

const char kLibraryName[] = "dbghelp.dll";

struct Api {
  decltype(&::SymInitialize) SymInitialize;
  decltype(&::SymSetOptions) SymSetOptions;
  decltype(&::SymGetOptions) SymGetOptions;
  decltype(&::SymRefreshModuleList) SymRefreshModuleList;
  decltype(&::SymFromAddr) SymFromAddr;
  decltype(&::SymGetLineFromAddr64) SymGetLineFromAddr64;
  decltype(&::SymGetModuleInfo64) SymGetModuleInfo64;
  decltype(&::UnDecorateSymbolName) UnDecorateSymbolName;
  // Inline frames (Windows 8's library and later; MinGW's header does not declare them): without
  // them an address gives only the function its code belongs to.
  DWORD(WINAPI* SymAddrIncludeInlineTrace)(HANDLE process, DWORD64 address);
  BOOL(WINAPI* SymQueryInlineTrace)
  (HANDLE process, DWORD64 startAddress, DWORD startContext, DWORD64 startReturnAddress,
   DWORD64 address, DWORD* context, DWORD* frameIndex);
  BOOL(WINAPI* SymFromInlineContext)
  (HANDLE process, DWORD64 address, ULONG context, DWORD64* displacement, SYMBOL_INFO* symbol);
  BOOL(WINAPI* SymGetLineFromInlineContext)
  (HANDLE process, DWORD64 address, ULONG context, DWORD64 moduleBase, DWORD* displacement,
   IMAGEHLP_LINE64* line);
};

Api g_api{};
bool g_tried = false;
DebugLibraryState g_state = DebugLibraryState::kMissing;
char g_error[512] = "";
const char* g_libraryName = kLibraryName;
bool g_initialised = false;  // SymInitialize has run for this process (with this library)

void SetError(DWORD code) {
  g_error[0] = 0;
  DWORD n =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), g_error, sizeof g_error, nullptr);
  while (n > 0 && (g_error[n - 1] == '\n' || g_error[n - 1] == '\r')) g_error[--n] = 0;
}

void Copy(char* out, size_t size, const char* text) {
  if (size == 0) return;
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = 0;
}

template <typename F>
bool Lookup(HMODULE library, const char* name, F* slot) {
  FARPROC p = ::GetProcAddress(library, name);
  if (!p) SetError(::GetLastError());
  *slot = reinterpret_cast<F>(reinterpret_cast<void*>(p));
  return p != nullptr;
}

bool LookupAll(HMODULE lib) {
  return Lookup(lib, "SymInitialize", &g_api.SymInitialize) &&
         Lookup(lib, "SymSetOptions", &g_api.SymSetOptions) &&
         Lookup(lib, "SymGetOptions", &g_api.SymGetOptions) &&
         Lookup(lib, "SymRefreshModuleList", &g_api.SymRefreshModuleList) &&
         Lookup(lib, "SymFromAddr", &g_api.SymFromAddr) &&
         Lookup(lib, "SymGetLineFromAddr64", &g_api.SymGetLineFromAddr64) &&
         Lookup(lib, "SymGetModuleInfo64", &g_api.SymGetModuleInfo64) &&
         Lookup(lib, "UnDecorateSymbolName", &g_api.UnDecorateSymbolName);
}

// An entry point the library may lack: null then.
template <typename F>
void LookupOptional(HMODULE library, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

void LookupInlineEntries(HMODULE lib) {
  LookupOptional(lib, "SymAddrIncludeInlineTrace", &g_api.SymAddrIncludeInlineTrace);
  LookupOptional(lib, "SymQueryInlineTrace", &g_api.SymQueryInlineTrace);
  LookupOptional(lib, "SymFromInlineContext", &g_api.SymFromInlineContext);
  LookupOptional(lib, "SymGetLineFromInlineContext", &g_api.SymGetLineFromInlineContext);
}

bool HasInlineEntries() {
  return g_api.SymAddrIncludeInlineTrace && g_api.SymQueryInlineTrace &&
         g_api.SymFromInlineContext && g_api.SymGetLineFromInlineContext;
}

// The name of a symbol the library found, demangled when it is not already.
void SetFunction(CodeLocation& location, const SYMBOL_INFO* symbol) {
  char plain[1024];
  if (g_api.UnDecorateSymbolName(symbol->Name, plain, sizeof plain, UNDNAME_COMPLETE) &&
      std::strcmp(plain, symbol->Name) != 0)
    Copy(location.function, sizeof location.function, plain);
  else
    Copy(location.function, sizeof location.function, symbol->Name);
}

void SetLine(CodeLocation& location, const IMAGEHLP_LINE64& line) {
  if (!line.FileName) return;
  Copy(location.file, sizeof location.file, line.FileName);
  for (char* p = location.file; *p; ++p)
    if (*p == '\\') *p = '/';
  location.line = line.LineNumber;
}

void Clear(CodeLocation& location) {
  location.function[0] = 0;
  location.file[0] = 0;
  location.line = 0;
}

// The symbol search path: the program's directory, then what _NT_SYMBOL_PATH and
// _NT_ALTERNATE_SYMBOL_PATH name (the library's own variables, read by the library itself).
bool Initialise() {
  if (g_initialised) return true;
  char program[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, program, sizeof program);
  char* searchPath = nullptr;
  if (n > 0 && n < sizeof program) {
    char* slash = std::strrchr(program, '\\');
    if (slash) *slash = 0;
    searchPath = program;
  }
  g_api.SymSetOptions(g_api.SymGetOptions() | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS |
                      SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
  g_initialised = g_api.SymInitialize(::GetCurrentProcess(), searchPath, TRUE) != 0;
  return g_initialised;
}

}  // namespace

struct DebugSymbols::Session {};

DebugLibraryState DebugSymbols::LoadLibrary() {
  if (g_tried) return g_state;
  g_tried = true;
  g_initialised = false;
  // Stays loaded: names handed out by the library stay valid.
  HMODULE lib = ::LoadLibraryA(g_libraryName);
  if (!lib) {
    SetError(::GetLastError());
    g_state = DebugLibraryState::kMissing;
  } else if (!LookupAll(lib)) {
    g_state = DebugLibraryState::kEntryMissing;
  } else {
    LookupInlineEntries(lib);
    g_state = DebugLibraryState::kLoaded;
  }
  return g_state;
}

const char* DebugSymbols::LibraryErrorText() {
  return g_error;
}

void DebugSymbols::SetLibraryNameForTest(const char* name) {
  g_libraryName = name ? name : kLibraryName;
  g_tried = false;
}

DebugSymbols::~DebugSymbols() = default;

uint32_t DebugSymbols::ProcessId() {
  return ::GetCurrentProcessId();
}

bool DebugSymbols::ReportModules() {
  if (LoadLibrary() != DebugLibraryState::kLoaded) return false;
  if (!g_initialised) {
    refreshed = true;
    return Initialise();
  }
  if (refreshed) return true;
  refreshed = true;
  // Modules loaded since the last use are added to the list.
  g_api.SymRefreshModuleList(::GetCurrentProcess());
  return true;
}

int DebugSymbols::Locate(uint64_t address, bool returnAddress, CodeLocation* out, int max) {
  if (max <= 0 || address == 0 || !g_initialised) return 0;
  DWORD64 at = returnAddress ? address - 1 : address;
  HANDLE process = ::GetCurrentProcess();
  alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 1024];
  SYMBOL_INFO* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
  auto freshSymbol = [&] {
    std::memset(storage, 0, sizeof storage);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 1024;
  };
  IMAGEHLP_LINE64 line;
  auto freshLine = [&] {
    std::memset(&line, 0, sizeof line);
    line.SizeOfStruct = sizeof line;
  };
  DWORD64 displacement = 0;
  DWORD lineDisplacement = 0;
  int count = 0;
  // Functions inlined at the address, innermost first; each with its own line.
  DWORD inlined = HasInlineEntries() ? g_api.SymAddrIncludeInlineTrace(process, at) : 0;
  DWORD context = 0, frameIndex = 0;
  if (inlined > 0 && g_api.SymQueryInlineTrace(process, at, 0, at, at, &context, &frameIndex)) {
    for (DWORD i = 0; i < inlined && count < max - 1; ++i) {
      CodeLocation& location = out[count];
      Clear(location);
      freshSymbol();
      if (g_api.SymFromInlineContext(process, at, context + i, &displacement, symbol))
        SetFunction(location, symbol);
      freshLine();
      if (g_api.SymGetLineFromInlineContext(process, at, context + i, 0, &lineDisplacement, &line))
        SetLine(location, line);
      if (location.function[0] || location.file[0]) ++count;
    }
  }
  // The function the code belongs to.
  CodeLocation& location = out[count];
  Clear(location);
  freshSymbol();
  if (g_api.SymFromAddr(process, at, &displacement, symbol)) SetFunction(location, symbol);
  freshLine();
  if (g_api.SymGetLineFromAddr64(process, at, &lineDisplacement, &line)) SetLine(location, line);
  if (location.function[0] || location.file[0]) ++count;
  return count;
}

bool DebugSymbols::ModuleName(uint64_t address, char* out, size_t size) {
  Copy(out, size, "");
  if (!g_initialised || address == 0) return false;
  IMAGEHLP_MODULE64 module;
  std::memset(&module, 0, sizeof module);
  module.SizeOfStruct = sizeof module;
  if (!g_api.SymGetModuleInfo64(::GetCurrentProcess(), address, &module)) return false;
  const char* name = module.ImageName[0] ? module.ImageName : module.ModuleName;
  const char* slash = std::strrchr(name, '\\');
  if (!slash) slash = std::strrchr(name, '/');
  Copy(out, size, slash ? slash + 1 : name);
  return out[0] != 0;
}

}  // namespace platform
