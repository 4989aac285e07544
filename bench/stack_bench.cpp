// The cost of what every exception pays (a capture) and of what every report pays (a rendering).
#include <benchmark/benchmark.h>

#include "diag/call_stack.h"
#include "diag/exception.h"

namespace {

__attribute__((noinline)) void Capture(CallStack& stack, int depth) {
  if (depth > 0) {
    Capture(stack, depth - 1);
    benchmark::ClobberMemory();  // keeps the frames from being folded into a loop
    return;
  }
  stack.Capture();
}

void BM_Capture(benchmark::State& state) {
  for (auto _ : state) {
    CallStack stack;
    Capture(stack, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(stack.frames.data());
  }
}
BENCHMARK(BM_Capture)->Arg(0)->Arg(20);

void BM_Render(benchmark::State& state) {
  CallStack stack;
  Capture(stack, 5);
  for (auto _ : state) {
    StringBuilder text;
    stack.AppendTo(text, 0, "\tat ");
    benchmark::DoNotOptimize(text.CStr());
  }
}
BENCHMARK(BM_Render);

void BM_ThrowAndReport(benchmark::State& state) {
  for (auto _ : state) {
    try {
      throw IOException("bench");
    } catch (const Exception& e) {
      CountedString report = ExceptionReport(e);
      benchmark::DoNotOptimize(report.CStr());
    }
  }
}
BENCHMARK(BM_ThrowAndReport);

}  // namespace
