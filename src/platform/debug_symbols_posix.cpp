#include "platform/debug_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

const char kLibraryName[] = "libdw.so.1";

// The library's entry points, looked up by name; nothing links against it.
struct DwApi {
  decltype(&::dwfl_begin) dwfl_begin;
  decltype(&::dwfl_end) dwfl_end;
  decltype(&::dwfl_report_begin) dwfl_report_begin;
  decltype(&::dwfl_report_end) dwfl_report_end;
  decltype(&::dwfl_linux_proc_report) dwfl_linux_proc_report;
  decltype(&::dwfl_linux_proc_find_elf) dwfl_linux_proc_find_elf;
  decltype(&::dwfl_standard_find_debuginfo) dwfl_standard_find_debuginfo;
  decltype(&::dwfl_addrmodule) dwfl_addrmodule;
  decltype(&::dwfl_module_info) dwfl_module_info;
  decltype(&::dwfl_module_addrname) dwfl_module_addrname;
  decltype(&::dwfl_module_getsrc) dwfl_module_getsrc;
  decltype(&::dwfl_lineinfo) dwfl_lineinfo;
  decltype(&::dwfl_module_addrdie) dwfl_module_addrdie;
  decltype(&::dwarf_getscopes) dwarf_getscopes;
  decltype(&::dwarf_getscopes_die) dwarf_getscopes_die;
  decltype(&::dwarf_tag) dwarf_tag;
  decltype(&::dwarf_attr) dwarf_attr;
  decltype(&::dwarf_attr_integrate) dwarf_attr_integrate;
  decltype(&::dwarf_formudata) dwarf_formudata;
  decltype(&::dwarf_formstring) dwarf_formstring;
  decltype(&::dwarf_diename) dwarf_diename;
  decltype(&::dwarf_getsrcfiles) dwarf_getsrcfiles;
  decltype(&::dwarf_filesrc) dwarf_filesrc;
};

DwApi g_api;
DebugLibraryState g_state = DebugLibraryState::kMissing;
bool g_tried = false;
const char* g_libraryName = kLibraryName;
char g_error[512];
int g_generation = 0;  // counts library switches made by the test hook

void SetError(const char* text) {
  std::snprintf(g_error, sizeof g_error, "%s", text ? text : "");
}

template <typename F>
bool Lookup(void* library, const char* name, F* slot) {
  void* p = dlsym(library, name);
  *slot = reinterpret_cast<F>(p);
  if (!p) SetError(dlerror());
  return p != nullptr;
}

bool LookupAll(void* lib) {
  DwApi& a = g_api;
#define LARCH_DW(name) Lookup(lib, #name, &a.name)
  return LARCH_DW(dwfl_begin) && LARCH_DW(dwfl_end) && LARCH_DW(dwfl_report_begin) &&
         LARCH_DW(dwfl_report_end) && LARCH_DW(dwfl_linux_proc_report) &&
         LARCH_DW(dwfl_linux_proc_find_elf) && LARCH_DW(dwfl_standard_find_debuginfo) &&
         LARCH_DW(dwfl_addrmodule) && LARCH_DW(dwfl_module_info) &&
         LARCH_DW(dwfl_module_addrname) && LARCH_DW(dwfl_module_getsrc) &&
         LARCH_DW(dwfl_lineinfo) && LARCH_DW(dwfl_module_addrdie) && LARCH_DW(dwarf_getscopes) &&
         LARCH_DW(dwarf_getscopes_die) && LARCH_DW(dwarf_tag) && LARCH_DW(dwarf_attr) &&
         LARCH_DW(dwarf_attr_integrate) && LARCH_DW(dwarf_formudata) &&
         LARCH_DW(dwarf_formstring) && LARCH_DW(dwarf_diename) && LARCH_DW(dwarf_getsrcfiles) &&
         LARCH_DW(dwarf_filesrc);
#undef LARCH_DW
}

void Copy(char* out, size_t size, const char* text) {
  if (size == 0) return;
  size_t n = text ? std::strlen(text) : 0;
  if (n >= size) n = size - 1;
  if (n) std::memcpy(out, text, n);
  out[n] = 0;
}

// A linkage name demangled, or the plain name as it is.
void CopyName(char* out, size_t size, const char* name) {
  if (!name) {
    Copy(out, size, "");
    return;
  }
  int status = -1;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  Copy(out, size, status == 0 && demangled ? demangled : name);
  std::free(demangled);
}

}  // namespace

struct DebugSymbols::Session {
  Dwfl_Callbacks callbacks;
  char* searchPath;  // owned (malloc)
  Dwfl* dwfl;
  int generation;  // g_generation of the library it was made with
};

DebugLibraryState DebugSymbols::LoadLibrary() {
  if (g_tried) return g_state;
  g_tried = true;
  // RTLD_NODELETE: names handed out by the library stay valid however often it is opened.
  void* lib = dlopen(g_libraryName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib) {
    SetError(dlerror());
    g_state = DebugLibraryState::kMissing;
  } else if (!LookupAll(lib)) {
    g_state = DebugLibraryState::kEntryMissing;
  } else {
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
  ++g_generation;
}

DebugSymbols::~DebugSymbols() = default;

uint32_t DebugSymbols::ProcessId() {
  return static_cast<uint32_t>(getpid());
}

namespace {
// The module list is kept between uses: reading every module's debugging information again for
// each report would make one rendering take a large part of a second.
DebugSymbols::Session* g_session = nullptr;

bool Report(Dwfl* dwfl) {
  g_api.dwfl_report_begin(dwfl);
  int rc = g_api.dwfl_linux_proc_report(dwfl, getpid());
  g_api.dwfl_report_end(dwfl, nullptr, nullptr);
  return rc == 0;
}
}  // namespace

bool DebugSymbols::ReportModules() {
  if (LoadLibrary() != DebugLibraryState::kLoaded) return false;
  if (session) return session->dwfl != nullptr;
  if (g_session && g_session->generation == g_generation) {
    session = g_session;
    return true;
  }
  Session* s = new Session();
  // The program's directory.
  char extra[4096];
  ssize_t len = readlink("/proc/self/exe", extra, sizeof extra - 1);
  extra[len > 0 ? len : 0] = 0;
  if (char* slash = std::strrchr(extra, '/')) *slash = 0;
  // "-": no CRC check; the empty entry is each module's own directory, ".debug" beside it.
  size_t n = std::strlen(extra) + 64;
  s->searchPath = static_cast<char*>(std::malloc(n));
  if (!s->searchPath) {
    delete s;
    return false;
  }
  std::snprintf(s->searchPath, n, "-:.debug:/usr/lib/debug%s%s", *extra ? ":" : "", extra);
  s->callbacks.find_elf = g_api.dwfl_linux_proc_find_elf;
  s->callbacks.find_debuginfo = g_api.dwfl_standard_find_debuginfo;
  s->callbacks.section_address = nullptr;
  s->callbacks.debuginfo_path = &s->searchPath;
  s->generation = g_generation;
  s->dwfl = g_api.dwfl_begin(&s->callbacks);
  if (!s->dwfl || !Report(s->dwfl)) {
    if (s->dwfl) g_api.dwfl_end(s->dwfl);
    std::free(s->searchPath);
    delete s;
    return false;
  }
  // The previous list (another library generation) is left alone: names it handed out may still
  // be in use by a caller.
  g_session = s;
  session = s;
  refreshed = true;
  return true;
}

namespace {

// Names found for code addresses, so that a stack printed again costs a look-up per frame instead
// of a walk through the debugging information. Bounded: emptied when full. Kept for one module
// list (a new list may map other code at the same addresses).
struct CachedLocation {
  std::string function;
  std::string file;
  uint32_t line;
};
constexpr size_t kMaxCachedAddresses = 4096;
std::unordered_map<uint64_t, std::vector<CachedLocation>> g_locations;
const DebugSymbols::Session* g_locationsSession = nullptr;

}  // namespace

Dwfl_Module* DebugSymbols::ModuleAt(uint64_t address) {
  Dwfl_Module* mod = g_api.dwfl_addrmodule(session->dwfl, address);
  if (!mod && !refreshed) {
    // A library loaded since the list was made.
    refreshed = true;
    Report(session->dwfl);
    g_locations.clear();  // the list was made again
    mod = g_api.dwfl_addrmodule(session->dwfl, address);
  }
  return mod;
}

int DebugSymbols::Locate(uint64_t address, bool returnAddress, CodeLocation* out, int max) {
  if (!session || !session->dwfl || max <= 0 || address == 0) return 0;
  Dwarf_Addr pc = returnAddress ? address - 1 : address;
  if (g_locationsSession != session) {
    g_locations.clear();
    g_locationsSession = session;
  }
  auto found = g_locations.find(pc);
  if (found == g_locations.end()) {
    int count = LocateUncached(pc, out, max);
    if (g_locations.size() >= kMaxCachedAddresses) g_locations.clear();
    std::vector<CachedLocation>& cached = g_locations[pc];
    for (int i = 0; i < count; ++i) cached.push_back({out[i].function, out[i].file, out[i].line});
    return count;
  }
  int count = 0;
  for (const CachedLocation& c : found->second) {
    if (count == max) break;
    Copy(out[count].function, sizeof out[count].function, c.function.c_str());
    Copy(out[count].file, sizeof out[count].file, c.file.c_str());
    out[count].line = c.line;
    ++count;
  }
  return count;
}

namespace {

// The name of a function's scope: the symbol table names the out-of-line function fully
// (namespaces, classes, parameters); inlined instances have their linkage or plain name.
const char* ScopeName(Dwfl_Module* mod, uint64_t pc, Dwarf_Die* scope, int tag) {
  const DwApi& a = g_api;
  Dwarf_Attribute attr;
  const char* name = nullptr;
  if (tag == DW_TAG_subprogram) name = a.dwfl_module_addrname(mod, pc);
  if (!name && a.dwarf_attr_integrate(scope, DW_AT_linkage_name, &attr))
    name = a.dwarf_formstring(&attr);
  if (!name && a.dwarf_attr_integrate(scope, DW_AT_MIPS_linkage_name, &attr))
    name = a.dwarf_formstring(&attr);
  if (!name) name = a.dwarf_diename(scope);
  return name;
}

// Walks the nesting of the innermost scope at pc, inlined instances inside their callers, up to
// the out-of-line function: one location each, the first at file:line, every caller at the place
// where the instance below it was inlined. Returns the number of locations filled.
int LocateInlinedChain(Dwfl_Module* mod, uint64_t pc, Dwarf_Die* cu, Dwarf_Die* innermost,
                       const char* file, int line, CodeLocation* out, int max) {
  const DwApi& a = g_api;
  Dwarf_Die* chain = nullptr;
  int nchain = a.dwarf_getscopes_die(innermost, &chain);
  Dwarf_Files* files = nullptr;
  size_t nfiles = 0;
  if (a.dwarf_getsrcfiles(cu, &files, &nfiles) != 0) files = nullptr;
  const char* curFile = file;
  int curLine = line;
  int count = 0;
  for (int i = 0; i < nchain && count < max; ++i) {
    int tag = a.dwarf_tag(&chain[i]);
    if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
    CopyName(out[count].function, sizeof out[count].function, ScopeName(mod, pc, &chain[i], tag));
    Copy(out[count].file, sizeof out[count].file, curFile);
    out[count].line = curLine > 0 ? static_cast<uint32_t>(curLine) : 0;
    ++count;
    if (tag == DW_TAG_subprogram) break;
    // The caller's position is where this instance was inlined.
    Dwarf_Attribute attr;
    Dwarf_Word value = 0;
    curFile = nullptr;
    curLine = 0;
    if (files && a.dwarf_formudata(a.dwarf_attr(&chain[i], DW_AT_call_file, &attr), &value) == 0)
      curFile = a.dwarf_filesrc(files, value, nullptr, nullptr);
    if (a.dwarf_formudata(a.dwarf_attr(&chain[i], DW_AT_call_line, &attr), &value) == 0)
      curLine = static_cast<int>(value);
  }
  std::free(chain);
  return count;
}

}  // namespace

int DebugSymbols::LocateUncached(uint64_t pc, CodeLocation* out, int max) {
  const DwApi& a = g_api;
  Dwfl_Module* mod = ModuleAt(pc);
  if (!mod) return 0;
  // Functions and lines from the debugging information of the program's own module only. The
  // system's libraries are named from their symbol tables: their separate debugging files
  // (compressed, several MiB each) would cost tens of MiB to read for frames such as the C
  // library's start-up, whose source lines tell nothing about a fault of this program.
  bool ownCode = mod == ModuleAt(reinterpret_cast<uint64_t>(&DebugSymbols::ProcessId));

  const char* file = nullptr;
  int line = 0;
  if (ownCode)
    if (Dwfl_Line* l = a.dwfl_module_getsrc(mod, pc))
      file = a.dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);

  int count = 0;
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = ownCode ? a.dwfl_module_addrdie(mod, pc, &bias) : nullptr;
  Dwarf_Die* scopes = nullptr;
  int nscopes = cu ? a.dwarf_getscopes(cu, pc - bias, &scopes) : 0;
  if (nscopes > 0) count = LocateInlinedChain(mod, pc, cu, &scopes[0], file, line, out, max);
  std::free(scopes);

  if (count == 0) {
    // No debugging information: the symbol table's name and whatever line is known.
    const char* symbol = a.dwfl_module_addrname(mod, pc);
    CopyName(out[0].function, sizeof out[0].function, symbol);
    Copy(out[0].file, sizeof out[0].file, file);
    out[0].line = line > 0 ? static_cast<uint32_t>(line) : 0;
    count = 1;
  }
  return count;
}

bool DebugSymbols::ModuleName(uint64_t address, char* out, size_t size) {
  Copy(out, size, "");
  if (!session || !session->dwfl || address == 0) return false;
  Dwfl_Module* mod = ModuleAt(address);
  if (!mod) return false;
  const char* name =
      g_api.dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!name || !*name) return false;
  const char* slash = std::strrchr(name, '/');
  Copy(out, size, slash ? slash + 1 : name);
  return true;
}

}  // namespace platform
