// larchd with injected file faults, for end-to-end tests: the faults named by the environment
// variable LARCH_TEST_FILE_FAULTS (see platform::InjectFileFaults) are armed before anything else,
// then the program runs exactly as larchd does. Only tests build and run this program; larchd
// itself never reads that variable.
#include <cstdio>
#include <cstdlib>

#include "app/process_entry.h"
#include "platform/file_faults.h"

int main(int argc, char** argv) {
  if (const char* faults = std::getenv("LARCH_TEST_FILE_FAULTS")) {
    if (!platform::InjectFileFaults(faults)) {
      std::fprintf(stderr, "Malformed LARCH_TEST_FILE_FAULTS: %s\n", faults);
      return 2;
    }
  }
  return runProcess(argc, argv);
}
