// Process entry of larchd.
#include "app/process_entry.h"

int main(int argc, char** argv) {
  return runProcess(argc, argv);
}
