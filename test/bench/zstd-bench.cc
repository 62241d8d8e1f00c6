// Decoding speed of the kernel image's freestanding zstd build (general registers only, no
// assembly, static context) against the host's libzstd, on 64 MiB of binary code: this program
// itself, repeated with variation so that copies do not simply match each other. Both decode the
// same frame in the same run; the counters report each one's time and their ratio.
//
// The host library is opened with dlopen and its own symbols bound first (RTLD_DEEPBIND): this
// program also links the freestanding build, whose exported names are the same.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"  // the freestanding build's tree

namespace {

constexpr size_t PAYLOAD_SIZE = 64u << 20;
constexpr int LEVEL = 19;  // as the image builder packs the kernel proper

struct host_zstd {
  void* handle = nullptr;
  ZSTD_CCtx* (*createCCtx)() = nullptr;
  size_t (*freeCCtx)(ZSTD_CCtx*) = nullptr;
  size_t (*setParameter)(ZSTD_CCtx*, ZSTD_cParameter, int) = nullptr;
  size_t (*compress2)(ZSTD_CCtx*, void*, size_t, const void*, size_t) = nullptr;
  size_t (*compressBound)(size_t) = nullptr;
  ZSTD_DCtx* (*createDCtx)() = nullptr;
  size_t (*freeDCtx)(ZSTD_DCtx*) = nullptr;
  size_t (*decompressDCtx)(ZSTD_DCtx*, void*, size_t, const void*, size_t) = nullptr;
  unsigned (*isError)(size_t) = nullptr;

  bool open() {
    handle = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr)
      return false;
    return bind(&createCCtx, "ZSTD_createCCtx") && bind(&freeCCtx, "ZSTD_freeCCtx") &&
           bind(&setParameter, "ZSTD_CCtx_setParameter") && bind(&compress2, "ZSTD_compress2") &&
           bind(&compressBound, "ZSTD_compressBound") && bind(&createDCtx, "ZSTD_createDCtx") &&
           bind(&freeDCtx, "ZSTD_freeDCtx") && bind(&decompressDCtx, "ZSTD_decompressDCtx") &&
           bind(&isError, "ZSTD_isError");
  }
  template <typename F>
  bool bind(F* f, const char* name) {
    *f = reinterpret_cast<F>(dlsym(handle, name));
    return *f != nullptr;
  }
};

// This executable's bytes, repeated to 64 MiB; each copy has one 32-bit word in four changed
// (a different pattern per copy), as builds of one code base differ in addresses and constants.
std::vector<uint8_t> realistic_data() {
  std::vector<uint8_t> self;
  if (FILE* f = std::fopen("/proc/self/exe", "rb")) {
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      self.insert(self.end(), buffer, buffer + n);
    std::fclose(f);
  }
  if (self.empty())
    return {};
  std::vector<uint8_t> data(PAYLOAD_SIZE);
  uint64_t copy = 0;
  for (size_t at = 0; at < data.size(); copy++) {
    size_t n = std::min(self.size(), data.size() - at);
    std::memcpy(data.data() + at, self.data(), n);
    for (size_t word = 0; word + 4 <= n; word += 4) {
      uint64_t h = (word / 4 + copy * 0x9e3779b97f4a7c15) * 0xbf58476d1ce4e5b9;
      if ((h >> 62) == 0) {
        uint32_t v;
        std::memcpy(&v, data.data() + at + word, 4);
        v ^= static_cast<uint32_t>(h >> 29) | 1;
        std::memcpy(data.data() + at + word, &v, 4);
      }
    }
    at += n;
  }
  return data;
}

struct fixture {
  host_zstd host;
  std::vector<uint8_t> data;
  std::vector<uint8_t> frame;
  bool ready = false;

  fixture() {
    if (!host.open()) {
      std::fprintf(stderr, "zstd-bench: cannot open the host's libzstd.so.1\n");
      return;
    }
    data = realistic_data();
    if (data.empty())
      return;
    ZSTD_CCtx* cctx = host.createCCtx();
    frame.resize(host.compressBound(data.size()));
    host.setParameter(cctx, ZSTD_c_compressionLevel, LEVEL);
    host.setParameter(cctx, ZSTD_c_checksumFlag, 1);
    host.setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(std::thread::hardware_concurrency()));
    size_t size = host.compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
    host.freeCCtx(cctx);
    if (host.isError(size))
      return;
    frame.resize(size);
    ready = true;
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

void BM_zstd_freestanding_vs_host(benchmark::State& state) {
  fixture& f = shared();
  if (!f.ready) {
    state.SkipWithError("no payload to decode");
    return;
  }
  std::vector<uint8_t> output(f.data.size());
  std::vector<uint8_t> workspace(ZSTD_estimateDCtxSize());
  ZSTD_DCtx* freestanding = ZSTD_initStaticDCtx(workspace.data(), workspace.size());
  ZSTD_DCtx* host = f.host.createDCtx();
  using clock = std::chrono::steady_clock;
  clock::duration freestanding_time{};
  clock::duration host_time{};
  for (auto _ : state) {
    clock::time_point t0 = clock::now();
    size_t a = ZSTD_decompressDCtx(freestanding, output.data(), output.size(), f.frame.data(), f.frame.size());
    clock::time_point t1 = clock::now();
    size_t b = f.host.decompressDCtx(host, output.data(), output.size(), f.frame.data(), f.frame.size());
    clock::time_point t2 = clock::now();
    if (a != f.data.size() || b != f.data.size()) {
      state.SkipWithError("decoding failed");
      break;
    }
    freestanding_time += t1 - t0;
    host_time += t2 - t1;
  }
  f.host.freeDCtx(host);
  if (std::memcmp(output.data(), f.data.data(), f.data.size()) != 0)
    state.SkipWithError("decoded bytes differ");
  double n = static_cast<double>(state.iterations());
  double fs = std::chrono::duration<double>(freestanding_time).count() / n;
  double hs = std::chrono::duration<double>(host_time).count() / n;
  state.counters["freestanding_ms"] = fs * 1e3;
  state.counters["host_ms"] = hs * 1e3;
  state.counters["freestanding_MiBps"] = static_cast<double>(f.data.size()) / fs / (1 << 20);
  state.counters["host_MiBps"] = static_cast<double>(f.data.size()) / hs / (1 << 20);
  state.counters["time_ratio_freestanding_to_host"] = fs / hs;
  state.counters["compressed_percent"] =
      100.0 * static_cast<double>(f.frame.size()) / static_cast<double>(f.data.size());
}
BENCHMARK(BM_zstd_freestanding_vs_host)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
