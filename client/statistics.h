// Order statistics of measured durations, for the program's summary and the benchmarks.
#ifndef FRAMELENS_CLIENT_STATISTICS_H
#define FRAMELENS_CLIENT_STATISTICS_H

#include <vector>

namespace framelens::app {

// The median (the mean of the two middle values for an even count) and the nearest-rank
// percentile (percent from 0 to 100) of the values; 0 for none.
double median(std::vector<double> values);
double percentile(std::vector<double> values, double percent);

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_STATISTICS_H
