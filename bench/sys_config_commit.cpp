// Commit of a full configuration store (8 KB written, synced and reloaded) under a scratch
// board root.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/root.h"
#include "sys/config_store.h"

namespace {

void commit_full_store(benchmark::State& state) {
    char tmpl[] = "/tmp/cfgbench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::filesystem::create_directories(std::string(tmpl) + "/home");
    platform::set_root(tmpl);
    sys::config_store_forget();
    // 75 entries of 108 bytes and one of 83: the end header at 8187, nothing more fits.
    const std::string v(99, 'v');
    for (int i = 0; i < 75; ++i) {
        char name[4];
        std::snprintf(name, sizeof name, "K%02d", i);
        ConfigSetParam(name, v.c_str());
    }
    ConfigSetParam("Z", std::string(76, 'z').c_str());
    int flip = 0;
    for (auto _ : state) {
        // One changed value per round, so every commit writes.
        ConfigSetParam("K00", std::string(99, flip++ & 1 ? 'a' : 'b').c_str());
        benchmark::DoNotOptimize(ConfigCommit());
    }
    sys::config_store_forget();
    std::filesystem::remove_all(tmpl);
}

BENCHMARK(commit_full_store)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
