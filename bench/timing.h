// What the benchmark and the soak run share: runs of the scripted clock on
// the full-size X server, and the figures read from their records.
#pragma once

#include "harness.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The lines of a run's record that begin with the word, split into numbers
// (the word itself left out).
inline std::vector<std::vector<long long>> Lines(const AppRun &run, const std::string &word)
{
    std::vector<std::vector<long long>> out;
    for (const std::string &line : run.log)
    {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind != word)
            continue;
        std::vector<long long> fields;
        long long v;
        while (in >> v)
            fields.push_back(v);
        out.push_back(fields);
    }
    return out;
}

// Microseconds from each scan to the next, leaving out the first `warmUp`
// passes (the window is still being mapped and sized then).
inline std::vector<double> PassTimes(const AppRun &run, size_t warmUp)
{
    std::vector<std::vector<long long>> ticks = Lines(run, "tick");
    std::vector<double> us;
    for (size_t i = warmUp + 1; i < ticks.size(); i++)
        us.push_back((ticks[i][1] - ticks[i - 1][1]) / 1000.0);
    return us;
}

inline void Check(bool ok, const std::string &what)
{
    if (!ok)
        throw std::runtime_error(what);
}
