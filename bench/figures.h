// For benchmarks: the figures taken from a run's samples.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

// The sample at fraction `p` (0.5 the median) of the sorted samples; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace bench
