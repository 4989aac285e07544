// LatencyRecorder keeps every latency sample of one benchmark run (nanoseconds) and answers
// percentiles once the run is over. Owned by the LoadGenerator of that run; single-threaded.
#pragma once

#include <cstdint>
#include <vector>

class LatencyRecorder {
 public:
  void Reserve(uint64_t n);
  void Add(int64_t ns) { samples.push_back(ns); }
  uint64_t Count() const { return samples.size(); }
  // Sorts the samples; call once after the run and before Percentile/Max.
  void Finish();
  // Nearest-rank percentile (0 < p <= 100) in microseconds; 0 when there are no samples.
  double PercentileUs(double p) const;
  double MaxUs() const;
  double MeanUs() const;

 private:
  std::vector<int64_t> samples;  // ns, sorted after Finish
};
