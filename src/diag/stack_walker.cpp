/*
 * Turns raw code addresses into the stack lines of a crash report. AppendThreadStack captures the
 * calling thread's frames, drops those before the faulting instruction and hands the rest to
 * AppendStackLines, which has a StackWalker resolve them into records and prints one line per
 * record. Both take the same recursive lock, so the nested call is simply a second hold. A
 * per-thread count of holds lets a thread that jumped out of a crash give back what it still has.
 */
#include "diag/stack_walker.h"

#include <cstring>
#include <mutex>

#include "diag/call_stack.h"
#include "diag/exception.h"
#include "diag/system_log.h"

namespace {

std::recursive_mutex g_stackMutex;
thread_local int t_held = 0;  // how often this thread holds g_stackMutex

// Cuts text that does not fit and always terminates it: a 1024-byte field keeps at most 1023
// characters. size must not be 0.
void CopyText(char* out, size_t size, const char* text) {
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = 0;
}

}  // namespace

StackWalkerLock::StackWalkerLock() {
  g_stackMutex.lock();
  ++t_held;
}

StackWalkerLock::~StackWalkerLock() {
  if (t_held == 0) return;  // released after a jump already
  --t_held;
  g_stackMutex.unlock();
}

void StackWalkerLock::ReleaseHeldByThisThread() {
  // A recursive mutex becomes free for other threads only after as many unlocks as locks, so two
  // nested holds take two rounds.
  while (t_held > 0) {
    --t_held;
    g_stackMutex.unlock();
  }
}

StackWalker::StackWalker() : processId(platform::DebugSymbols::ProcessId()) {}

bool StackWalker::Init() {
  // Only success is remembered; after a failure the next call tries again.
  if (modulesLoaded) return true;
  switch (platform::DebugSymbols::LoadLibrary()) {
    case platform::DebugLibraryState::kMissing:
      libraryLoaded = false;
      return false;
    case platform::DebugLibraryState::kEntryMissing:
      libraryLoaded = false;
      throw Exception(platform::DebugSymbols::LibraryErrorText());
    case platform::DebugLibraryState::kLoaded:
      libraryLoaded = true;
      break;
  }
  modulesLoaded = symbols.ReportModules();
  return modulesLoaded;
}

int StackWalker::Locate(uint64_t address, bool returnAddress) {
  if (!libraryLoaded) return 0;
  return symbols.Locate(address, returnAddress, locations, kMaxInline);
}

void StackWalker::ModuleOf(uint64_t address, char* out, size_t size) {
  if (!libraryLoaded || !symbols.ModuleName(address, out, size)) out[0] = 0;
}

bool StackWalker::Walk(std::vector<StackFrameInfo>& list, const uint64_t* frames, size_t count,
                       uint64_t faultAddress) {
  // A failed module listing is logged but does not stop the walk; a missing library ends it below
  // without a log line.
  if (!modulesLoaded && !Init() && libraryLoaded)
    SystemWriteLog(Err, "Failed to load modules to get callstack.");
  if (!libraryLoaded) return false;
  for (size_t i = 0; i < count; ++i) {
    uint64_t address = frames[i];
    // A return address lies after its call, so the lookup must know which kind it gets. With
    // faultAddress 0, every nonzero address counts as a return address.
    int n = address ? Locate(address, address != faultAddress) : 0;
    char module[1024];
    ModuleOf(address, module, sizeof module);
    // An unresolved address still yields one record, with address and module only; three functions
    // at one address yield three records.
    for (int k = 0; k < (n ? n : 1); ++k) {
      list.emplace_back();
      StackFrameInfo& info = list.back();
      info.address = address;
      CopyText(info.moduleName, sizeof info.moduleName, module);
      if (n == 0) continue;
      const platform::CodeLocation& loc = locations[k];
      CopyText(info.name, sizeof info.name, loc.function);
      CopyText(info.fullName, sizeof info.fullName, loc.function);
      CopyText(info.fileName, sizeof info.fileName, CutStackFileName(loc.file));
      info.lineNumber = loc.line;
    }
  }
  return true;
}

// The result points into path. "/x/trunk/src/a.cpp" skips the 7 characters of "/trunk/" and gives
// "src/a.cpp".
const char* CutStackFileName(const char* path) {
  if (!path) return "";
  if (const char* p = std::strstr(path, "\\trunk\\src\\")) return p + 7;
  if (const char* p = std::strstr(path, "/trunk/src/")) return p + 7;
  if (const char* p = std::strstr(path, "\\projects\\")) return p + 1;
  if (const char* p = std::strstr(path, "/projects/")) return p + 1;
  if (const char* p = std::strstr(path, "/src/")) return p + 1;
  return path;
}

void AppendStackLines(StringBuilder& text, const uint64_t* frames, size_t count,
                      uint64_t faultAddress) {
  StackWalkerLock lock;
  std::vector<StackFrameInfo> list;
  {
    // The records hold copies of the texts, so they outlive the walker.
    StackWalker walker;
    walker.Walk(list, frames, count, faultAddress);
  }
  for (const StackFrameInfo& f : list) {
    const char* shown =
        f.fullName[0] ? f.fullName : (f.undecoratedName[0] ? f.undecoratedName : f.name);
    text.Append("Stack [")
        .AppendFormat("%llX", static_cast<unsigned long long>(f.address))
        .Append("] ")
        .Append(shown)
        .Append(' ')
        .Append(f.fileName)
        .Append(" (")
        .AppendFormat("%lu", static_cast<unsigned long>(f.lineNumber))
        .Append(')');
    if (f.moduleName[0]) text.Append(" module: ").Append(f.moduleName);
    text.Append("\r\n");
  }
}

void AppendThreadStack(StringBuilder& text, uint64_t faultAddress) {
  StackWalkerLock lock;
  CallStack stack;
  stack.CaptureRaw();
  // The handler's own frames end at the signal frame; the faulting instruction follows it.
  size_t first = stack.FindFaultFrame(faultAddress);
  if (first == stack.frames.size()) {
    // The walk did not get through the signal frame: at least the faulting instruction.
    stack.frames.assign(1, faultAddress);
    first = 0;
  }
  AppendStackLines(text, stack.frames.data() + first, stack.frames.size() - first, faultAddress);
}
