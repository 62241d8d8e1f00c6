// Our SHA-256 against OpenSSL's, over the same buffers in the same run, reported as a ratio.
// OpenSSL chooses its SHA-256 code from the CPU's capabilities when the library loads, so the
// figures without the SHA extensions come from a second pass of this program, started with the
// capability masked.

#include <benchmark/benchmark.h>
#include <cpuid.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/fundamental/sha256.h"

namespace {

constexpr size_t SIZES[] = {64, 4 << 10, 1 << 20, 16 << 20};

// OpenSSL 3 reads this when it loads: after ':' comes the CPUID leaf 7 EBX word, in which bit
// 29 is SHA; '~' clears the given bits and keeps the rest of what it detected.
constexpr const char* CAPABILITY_ENV = "OPENSSL_ia32cap";
constexpr const char* WITHOUT_SHA_MASK = ":~0x20000000";
// Marks the second pass, so it does not start a third.
constexpr const char* PASS_ENV = "CORVANE_SHA256_BENCH_PASS";

bool cpu_has_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
    return false;
  return (ebx >> 29) & 1;
}

std::string size_text(size_t size) {
  if (size >= (1 << 20))
    return std::to_string(size >> 20) + " MiB";
  if (size >= (1 << 10))
    return std::to_string(size >> 10) + " KiB";
  return std::to_string(size) + " B";
}

double mib_per_second(size_t size, double seconds) {
  return static_cast<double>(size) / seconds / (1 << 20);
}

// One buffer per size, shared by both implementations.
const std::vector<uint8_t>& buffer_of(size_t size) {
  static std::map<size_t, std::vector<uint8_t>> buffers;
  auto& buf = buffers[size];
  if (buf.empty()) {
    buf.resize(size);
    uint32_t x = 0x12345678;
    for (auto& b : buf) {
      x = x * 1664525 + 1013904223;
      b = static_cast<uint8_t>(x >> 24);
    }
  }
  return buf;
}

struct openssl_sha256 {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~openssl_sha256() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  // Fetched once and reused, as an application that hashes often would.
  bool hash(const std::vector<uint8_t>& buf, uint8_t* digest) {
    unsigned int len = 0;
    return EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, buf.data(), buf.size()) == 1 &&
           EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == SHA256_DIGEST_SIZE;
  }
};

// Both sides must agree before either is timed.
bool digests_agree(const std::vector<uint8_t>& buf) {
  uint8_t ours[SHA256_DIGEST_SIZE], theirs[SHA256_DIGEST_SIZE];
  sha256_hash_buffer(buf.data(), buf.size(), ours);
  openssl_sha256 ssl;
  return ssl.md && ssl.ctx && ssl.hash(buf, theirs) && std::memcmp(ours, theirs, sizeof(ours)) == 0;
}

void bench_corvane(benchmark::State& state, size_t size) {
  const auto& buf = buffer_of(size);
  if (!digests_agree(buf)) {
    state.SkipWithError("digest differs from OpenSSL's");
    return;
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  for (auto _ : state) {
    sha256_hash_buffer(buf.data(), buf.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * size));
}

void bench_openssl(benchmark::State& state, size_t size) {
  const auto& buf = buffer_of(size);
  openssl_sha256 ssl;
  if (!digests_agree(buf) || !ssl.md || !ssl.ctx) {
    state.SkipWithError("OpenSSL's SHA-256 is unavailable or disagrees");
    return;
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  for (auto _ : state) {
    if (!ssl.hash(buf, digest)) {
      state.SkipWithError("OpenSSL digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * size));
}

// The usual console output, then one summary line per pass: our throughput over OpenSSL's for
// each size (above 1: ours is faster). With repetitions the medians are compared.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so the summary lines stay plain text in a pipe.
  explicit ratio_reporter(std::string openssl_mode)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None), mode_(std::move(openssl_mode)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred)
        continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
        continue;
      // Seconds per iteration; a median replaces the single repetitions it summarises.
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Aggregate || !medians_.count(run.run_name.function_name))
        times_[run.run_name.function_name] = seconds;
      if (run.run_type == Run::RT_Aggregate)
        medians_[run.run_name.function_name] = true;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::string line = "SHA-256 corvane/OpenSSL throughput, OpenSSL " + mode_ + ":";
    const char* separator = " ";
    for (size_t size : SIZES) {
      auto ours = times_.find("corvane/" + size_text(size));
      auto theirs = times_.find("openssl/" + size_text(size));
      if (ours == times_.end() || theirs == times_.end() || ours->second <= 0)
        continue;
      char figure[96];
      std::snprintf(figure, sizeof(figure), "%s%s %.2f (%.0f vs %.0f MiB/s)", separator, size_text(size).c_str(),
                    theirs->second / ours->second, mib_per_second(size, ours->second),
                    mib_per_second(size, theirs->second));
      line += figure;
      separator = ", ";
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  std::string mode_;
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

// Starts this program again with OpenSSL's SHA code masked and waits for it.
int run_pass_without_sha(char** argv) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    setenv(CAPABILITY_ENV, WITHOUT_SHA_MASK, 1);
    setenv(PASS_ENV, "without-sha", 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> original_argv(argv, argv + argc);
  original_argv.push_back(nullptr);

  bool cpu_sha = cpu_has_sha_extensions();
  const char* pass = std::getenv(PASS_ENV);
  const char* capabilities = std::getenv(CAPABILITY_ENV);
  std::string mode;
  if (pass)
    mode = "without SHA extensions (" + std::string(CAPABILITY_ENV) + "=" + WITHOUT_SHA_MASK + ")";
  else if (capabilities)
    mode = "with " + std::string(CAPABILITY_ENV) + "=" + capabilities;
  else
    mode = cpu_sha ? "with SHA extensions" : "without SHA extensions (the CPU has none)";

  if (!pass)
    std::printf("SHA-256 CPU SHA extensions: %s; %s\n", cpu_sha ? "yes" : "no", OpenSSL_version(OPENSSL_VERSION));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  for (size_t size : SIZES) {
    benchmark::RegisterBenchmark(("corvane/" + size_text(size)).c_str(), bench_corvane, size);
    benchmark::RegisterBenchmark(("openssl/" + size_text(size)).c_str(), bench_openssl, size);
  }
  ratio_reporter reporter(mode);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A capability mask given by the caller is measured as it is; without SHA extensions on the
  // CPU the masked pass would repeat this one.
  if (pass || capabilities || !cpu_sha)
    return 0;
  return run_pass_without_sha(original_argv.data());
}
