// larchd with injected faults, for end-to-end tests: the file faults named by the environment
// variable LARCH_TEST_FILE_FAULTS (see platform::InjectFileFaults) and the allocation failures
// named by LARCH_TEST_ALLOC_FAULTS (see InjectAllocationFaults) are armed before anything else,
// then the program runs exactly as larchd does. Only tests build and run this program; larchd
// itself never reads those variables.
#include <cstdio>
#include <cstdlib>

#include "app/process_entry.h"
#include "platform/file_faults.h"
#include "server/allocation_faults.h"

int main(int argc, char** argv) {
  if (const char* faults = std::getenv("LARCH_TEST_FILE_FAULTS")) {
    if (!platform::InjectFileFaults(faults)) {
      std::fprintf(stderr, "Malformed LARCH_TEST_FILE_FAULTS: %s\n", faults);
      return 2;
    }
  }
  if (const char* faults = std::getenv("LARCH_TEST_ALLOC_FAULTS")) {
    if (!InjectAllocationFaults(faults)) {
      std::fprintf(stderr, "Malformed LARCH_TEST_ALLOC_FAULTS: %s\n", faults);
      return 2;
    }
  }
  return runProcess(argc, argv);
}
