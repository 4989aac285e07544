// larchd with injected faults, for end-to-end tests: the file faults named by the environment
// variable LARCH_TEST_FILE_FAULTS (see platform::InjectFileFaults) and the allocation failures
// named by LARCH_TEST_ALLOC_FAULTS (see InjectAllocationFaults) are armed before anything else,
// and LARCH_TEST_LOG_LIMIT ("MAX,TAIL" in bytes) gives the main log a small size limit; then the
// program runs exactly as larchd does. Only tests build and run this program; larchd itself never
// reads those variables.
#include <cstdio>
#include <cstdlib>

#include "app/process_entry.h"
#include "diag/system_log.h"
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
  if (const char* limit = std::getenv("LARCH_TEST_LOG_LIMIT")) {
    unsigned long long maxSize = 0, tailSize = 0;
    if (std::sscanf(limit, "%llu,%llu", &maxSize, &tailSize) != 2 || maxSize == 0) {
      std::fprintf(stderr, "Malformed LARCH_TEST_LOG_LIMIT: %s\n", limit);
      return 2;
    }
    StdLogLimit = {maxSize, static_cast<uint32_t>(tailSize)};
  }
  return runProcess(argc, argv);
}
