// The cost of one log line as the server writes it (two such lines end every connection).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "diag/log_file.h"
#include "diag/system_log.h"
#include "platform/process_info.h"

namespace {

void BM_SystemWriteLog(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() / ("larch-log-bench-" + std::to_string(platform::ProcessId()));
  fs::create_directories(dir);
  SetLogBasePathForTest((dir / "bench").c_str());
  StdLogLimit = {0x8000000, 0x1000000};
  for (auto _ : state) SystemWriteLog(Info, "Клиент 127.0.0.1:54321 отключился");
  SetLogBasePathForTest((dir / "gone" / "x").c_str());  // later lines are lost, not scattered
  fs::remove_all(dir);
}
BENCHMARK(BM_SystemWriteLog);

}  // namespace
