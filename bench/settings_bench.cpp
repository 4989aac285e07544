// What a large settings replacement costs the loop: reading the text (parse, the findings) and
// the whole change as the server makes it (check, replace the file, record the history, reload,
// log the changed lines). The goal: a 40,000-line replacement well under 100 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "diag/log_file.h"
#include "diag/system_log.h"
#include "platform/process_info.h"
#include "server/client.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;

// [common] with `lines` ban_mask lines, each a different address, salted so that two texts
// differ in every line.
std::string LargeSettings(int64_t lines, int salt) {
  std::string text = "[common]\nclient_port=4997\n";
  for (int64_t i = 0; i < lines; ++i) {
    text += "ban_mask=10." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) + "." +
            std::to_string((salt + i) % 256) + "\n";
  }
  return text;
}

void BM_ParseSettings(benchmark::State& state) {
  std::string text = LargeSettings(state.range(0), 0);
  CountedString counted(text.c_str(), static_cast<int32_t>(text.size()));
  for (auto _ : state) benchmark::DoNotOptimize(ServerSettings::parse(counted).masks.size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseSettings)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

class BenchServer : public Server {
 public:
  explicit BenchServer(const std::string& program) : Server(1, program.c_str()) {}
  Client* createClient() override { return new Client(); }
};

void BM_ReplaceSettings(benchmark::State& state) {
  fs::path dir =
      fs::temp_directory_path() / ("larch-settings-bench-" + std::to_string(platform::ProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  SetLogBasePathForTest((dir / "bench").c_str());
  std::ofstream(dir / "larchd.ini") << "[common]\n";
  BenchServer server((dir / "larchd").string());
  server.loadSettings();
  const std::string texts[2] = {LargeSettings(state.range(0), 1), LargeSettings(state.range(0), 2)};
  ChangeOrigin origin{"bench", "pc", "1.0", "127.0.0.1:1"};
  uint32_t version = 0;
  CountedString current;
  server.getSettings(current, version);
  int turn = 0;
  for (auto _ : state) {
    const std::string& text = texts[turn++ % 2];
    server.setSettings(CountedString(text.c_str(), static_cast<int32_t>(text.size())), version,
                       origin);
  }
  SetLogBasePathForTest((dir / "gone" / "x").c_str());
  fs::remove_all(dir);
}
BENCHMARK(BM_ReplaceSettings)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
