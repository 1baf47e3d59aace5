#pragma once
// The main of a benchmark program whose cases are compared with each other:
// prints the load average, then runs the cases in random interleaved
// repetitions (9, aggregates only), unless the command line says otherwise.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

inline int run_interleaved(int argc, char** argv) {
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f))
            std::printf("load average: %s", line);
        std::fclose(f);
    }
    // Given first, so the program's own arguments override them.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=9";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {interleave.data(), repetitions.data(), aggregates.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
