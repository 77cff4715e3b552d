// timing.h -- median wall time of repeated calls, bounded by a time budget.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace cvdk::bench {

inline double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calls run once to warm up, then again until budget seconds have passed or maxRuns calls were
// timed (at least minRuns); returns the median of the single-call times in seconds. prepare runs
// untimed before every call.
template <typename Run, typename Prepare>
double MedianSeconds(Run run, Prepare prepare, double budget, size_t maxRuns, size_t minRuns = 3) {
    prepare();
    run();
    std::vector<double> samples;
    const double deadline = Now() + budget;
    while (samples.size() < maxRuns && (samples.size() < minRuns || Now() < deadline)) {
        prepare();
        const double start = Now();
        run();
        samples.push_back(Now() - start);
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// Times two calls taken in turns, so that whatever else the machine is doing falls on both alike
// and their ratio holds; returns both medians.
template <typename RunA, typename RunB>
std::pair<double, double> MedianSecondsInTurn(RunA runA, RunB runB, double budget, size_t maxRuns,
                                              size_t minRuns = 3) {
    runA();
    runB();
    std::vector<double> samplesA;
    std::vector<double> samplesB;
    const double deadline = Now() + budget;
    while (samplesA.size() < maxRuns && (samplesA.size() < minRuns || Now() < deadline)) {
        double start = Now();
        runA();
        samplesA.push_back(Now() - start);
        start = Now();
        runB();
        samplesB.push_back(Now() - start);
    }
    const auto median = [](std::vector<double>& samples) {
        std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
        return samples[samples.size() / 2];
    };
    return {median(samplesA), median(samplesB)};
}

template <typename Run>
double MedianSeconds(Run run, double budget, size_t maxRuns, size_t minRuns = 3) {
    return MedianSeconds(
        run, [] {}, budget, maxRuns, minRuns);
}

}  // namespace cvdk::bench
