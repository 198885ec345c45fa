#pragma once

// What the benchmarks print about a series of runs: the median and every
// run's figure.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// "0.512 0.498 0.530"
inline std::string listOf(const std::vector<double>& values)
{
    std::string out;
    char buffer[32];
    for (double v : values) {
        std::snprintf(buffer, sizeof buffer, "%s%.3f", out.empty() ? "" : " ", v);
        out += buffer;
    }
    return out;
}
