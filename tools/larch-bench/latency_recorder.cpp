#include "latency_recorder.h"

#include <algorithm>
#include <cmath>

void LatencyRecorder::Reserve(uint64_t n) {
  // A huge count must not allocate gigabytes up front; the vector grows past this if needed.
  samples.reserve(static_cast<size_t>(std::min<uint64_t>(n, 20'000'000)));
}

void LatencyRecorder::Finish() {
  std::sort(samples.begin(), samples.end());
}

double LatencyRecorder::PercentileUs(double p) const {
  if (samples.empty()) return 0;
  // nearest rank: the smallest sample with at least p% of the samples at or below it
  double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  index = std::min(index, samples.size() - 1);
  return static_cast<double>(samples[index]) / 1000.0;
}

double LatencyRecorder::MaxUs() const {
  return samples.empty() ? 0 : static_cast<double>(samples.back()) / 1000.0;
}

double LatencyRecorder::MeanUs() const {
  if (samples.empty()) return 0;
  long double sum = 0;
  for (int64_t s : samples) sum += s;
  return static_cast<double>(sum / samples.size() / 1000.0);
}
