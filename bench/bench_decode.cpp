// Decode-step speed of the CPU quantized matmul: out = x . W^T with M = 1 and
// K = N = 4096, over enough distinct weight matrices to exceed the last-level
// cache, one after another as the layers of a model are. Per codec and thread
// count it prints the GB/s of weights streamed and the time per matrix, beside
// the machine's read bandwidth measured in the same process with as many threads.
//
// Build and run from the repository root:
//
//   cmake --build build/dev --target zq_bench_decode
//   build/dev/bench/zq_bench_decode                       # every codec, 1, 2, 4 and all threads
//   build/dev/bench/zq_bench_decode --codecs q4_k,q8_0 --threads 1,8 --reps 9
//
// --gap-us N sleeps N microseconds after each product, as a decode loop leaves the
// pool idle between products; the CPU time per matrix (all threads, gaps included)
// then shows what workers spinning through the gaps (ZQ_CPU_SPIN_US) cost.
//
// The pool reads ZQ_CPU_THREADS once per process, so each thread count runs in a
// process of its own (this program, started again with --child).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/zq_parallel.h"
#include "core/zq_qmm_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kK = 4096, kN = 4096;

const char* const kAllCodecs[] = {"q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1",
                                  "q5_0", "q5_1", "q8_0", "iq4_nl", "iq4_xs", "iq3_s", "iq3_xxs",
                                  "iq2_xxs", "iq2_xs", "iq2_s", "iq1_s", "iq1_m"};

// Offsets of the fp16 scale fields in a block. Random bytes there could be
// subnormal or non-finite, which would time the float unit's slow paths instead
// of the kernel; iq1_m assembles its scale from scattered nibbles and keeps them.
std::vector<int> half_fields(const std::string& codec) {
  if (codec == "q4_1" || codec == "q5_1" || codec == "q4_k" || codec == "q5_k") return {0, 2};
  if (codec == "q2_k") return {80, 82};
  if (codec == "q3_k") return {108};
  if (codec == "q6_k") return {208};
  if (codec == "iq1_m") return {};
  return {0};
}

uint64_t next_random(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

struct Options {
  std::vector<std::string> codecs;
  std::vector<int> threads;
  size_t bytes = 0;  // weights per codec
  int reps = 5;
  int gap_us = 0;  // idle time after each product
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    const size_t end = comma == std::string::npos ? s.size() : comma;
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

size_t llc_bytes() {
  const long v = sysconf(_SC_LEVEL3_CACHE_SIZE);
  return v > 0 ? size_t(v) : size_t(64) << 20;
}

// GB/s of one pass of `threads` threads summing disjoint parts of buf, best of reps.
double read_bandwidth(const uint64_t* buf, size_t words, int threads, int reps) {
  double best = 0.0;
  std::vector<uint64_t> sums(size_t(threads) * 8);
  for (int rep = 0; rep < reps; ++rep) {
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const size_t lo = words * size_t(t) / size_t(threads), hi = words * size_t(t + 1) / size_t(threads);
        uint64_t a = 0, b = 0, c = 0, d = 0;
        for (size_t i = lo; i + 4 <= hi; i += 4) {
          a += buf[i];
          b += buf[i + 1];
          c += buf[i + 2];
          d += buf[i + 3];
        }
        sums[size_t(t) * 8] = a + b + c + d;
      });
    }
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, double(words * 8) / s / 1e9);
  }
  uint64_t all = 0;
  for (uint64_t v : sums) all += v;
  if (all == 42) std::printf(" ");  // keeps the sums alive
  return best;
}

// User and system CPU time of the whole process, every thread included.
double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// One process at the pool's thread count: prints "bw GB/s" and then per codec
// "codec bytes_per_matrix matrices best_ms_per_matrix cpu_ms_per_matrix".
int child(const Options& o) {
  const size_t words = o.bytes / 8;
  std::unique_ptr<uint64_t[]> buf(new uint64_t[words]);
  uint64_t s = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < words; ++i) buf[i] = next_random(s);
  const int threads = zorvane::zq_cpu_threads();
  std::printf("bw %.2f\n", read_bandwidth(buf.get(), words, threads, o.reps));
  std::vector<float> x(kK), out(kN);
  for (int k = 0; k < kK; ++k) x[size_t(k)] = float(std::sin(0.37 * k + 0.1));
  uint8_t* bytes = reinterpret_cast<uint8_t*>(buf.get());
  for (const std::string& codec : o.codecs) {
    const zorvane::ZorqCodec* c = zorvane::codec_by_name(codec);
    if (!c) {
      std::fprintf(stderr, "unknown codec %s\n", codec.c_str());
      return 2;
    }
    const size_t block = size_t(c->bytes_per_block);
    const size_t matrix = size_t(kN) * size_t(kK / c->weights_per_block) * block;
    const size_t count = o.bytes / matrix;
    // Scale fields between 2^-8 and 2^-5.
    for (size_t b = 0; b < count * matrix / block; ++b) {
      for (int f : half_fields(codec)) {
        const uint16_t h = uint16_t(0x1C00 + (next_random(s) & 0x0FFF));
        std::memcpy(bytes + b * block + size_t(f), &h, 2);
      }
    }
    double best = 1e30, cpu = 0.0;
    for (int rep = 0; rep <= o.reps; ++rep) {  // the first pass warms up
      double ms = 0.0;
      const double cpu0 = cpu_seconds();
      for (size_t m = 0; m < count; ++m) {
        const auto t0 = Clock::now();
        zorvane::zorq_qmm_cpu<float>(out.data(), x.data(), bytes + m * matrix, 1, kN, kK, true, codec);
        ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (o.gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(o.gap_us));
      }
      if (rep > 0) {
        best = std::min(best, ms / double(count));
        cpu += cpu_seconds() - cpu0;
      }
    }
    std::printf("%s %zu %zu %.4f %.4f\n", codec.c_str(), matrix, count, best,
                cpu * 1e3 / double(count) / double(o.reps));
    std::fflush(stdout);
  }
  return 0;
}

struct Result {
  size_t matrix = 0, count = 0;
  double ms = 0.0, cpu_ms = 0.0;
};

// The first line of /proc/loadavg: other work on the machine shows in every figure.
std::string load_average() {
  char line[128] = "unknown";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(line, sizeof(line), f)) std::strcpy(line, "unknown");
    std::fclose(f);
  }
  std::string s = line;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int parent(const Options& o, const char* self) {
  const char* spin = std::getenv("ZQ_CPU_SPIN_US");
  std::printf("decode step: M = 1, K = N = %d, %zu MiB of weights per codec (last-level cache %zu MiB), "
              "best of %d passes\n", kK, o.bytes >> 20, llc_bytes() >> 20, o.reps);
  std::printf("pool spin ZQ_CPU_SPIN_US = %s; %d us idle after each product; load average at start: %s\n",
              spin ? spin : "unset (0)", o.gap_us, load_average().c_str());
  std::map<int, double> bw;
  std::map<std::string, std::map<int, Result>> results;
  for (int t : o.threads) {
    std::string cmd = "ZQ_CPU_THREADS=" + std::to_string(t) + " '" + self + "' --child --mib " +
                      std::to_string(o.bytes >> 20) + " --reps " + std::to_string(o.reps) +
                      " --gap-us " + std::to_string(o.gap_us) + " --codecs ";
    for (size_t i = 0; i < o.codecs.size(); ++i) cmd += (i ? "," : "") + o.codecs[i];
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 1;
    char line[256];
    while (std::fgets(line, sizeof(line), p)) {
      char name[32];
      double v;
      Result r;
      if (std::sscanf(line, "bw %lf", &v) == 1) {
        bw[t] = v;
      } else if (std::sscanf(line, "%31s %zu %zu %lf %lf", name, &r.matrix, &r.count, &r.ms,
                             &r.cpu_ms) == 5) {
        results[name][t] = r;
      }
    }
    if (pclose(p) != 0) return 1;
  }
  std::printf("\n%-8s %9s %5s", "threads", "", "");
  for (int t : o.threads) std::printf(" %8d", t);
  std::printf("   ms per matrix\nread bandwidth, GB/s      ");
  for (int t : o.threads) std::printf(" %8.1f", bw[t]);
  std::printf("\n%-8s %9s %5s\n", "codec", "MB/matrix", "count");
  for (const std::string& codec : o.codecs) {
    const auto& per = results[codec];
    if (per.empty()) continue;
    const Result& any = per.begin()->second;
    std::printf("%-8s %9.2f %5zu", codec.c_str(), double(any.matrix) / 1e6, any.count);
    for (int t : o.threads) std::printf(" %8.1f", per.count(t) ? double(per.at(t).matrix) / per.at(t).ms / 1e6 : 0.0);
    std::printf("  ");
    for (int t : o.threads) std::printf(" %6.3f", per.count(t) ? per.at(t).ms : 0.0);
    std::printf("\n");
  }
  std::printf("(GB/s of weights streamed; the read bandwidth is a plain summing read of the same buffer)\n");
  std::printf("\nCPU ms per matrix, all threads, idle gaps included\n");
  for (const std::string& codec : o.codecs) {
    const auto& per = results[codec];
    if (per.empty()) continue;
    std::printf("%-24s", codec.c_str());
    for (int t : o.threads) std::printf(" %8.3f", per.count(t) ? per.at(t).cpu_ms : 0.0);
    std::printf("\n");
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool is_child = false;
  size_t mib = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--child") {
      is_child = true;
    } else if (a == "--codecs") {
      o.codecs = split(v), ++i;
    } else if (a == "--threads") {
      for (const std::string& t : split(v)) o.threads.push_back(std::atoi(t.c_str()));
      ++i;
    } else if (a == "--mib") {
      mib = size_t(std::atol(v)), ++i;
    } else if (a == "--reps") {
      o.reps = std::max(1, std::atoi(v)), ++i;
    } else if (a == "--gap-us") {
      o.gap_us = std::max(0, std::atoi(v)), ++i;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--codecs a,b] [--threads 1,2,4,8] [--mib weights per codec] [--reps passes] "
                   "[--gap-us idle microseconds after each product]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.codecs.empty()) o.codecs.assign(std::begin(kAllCodecs), std::end(kAllCodecs));
  const int hw = int(std::max(1u, std::thread::hardware_concurrency()));
  if (o.threads.empty()) {
    for (int t : {1, 2, 4}) {
      if (t < hw) o.threads.push_back(t);
    }
    o.threads.push_back(hw);
  }
  // At least 1 GiB and twice the last-level cache, so no pass finds its weights cached.
  o.bytes = (mib ? mib : std::max<size_t>(1024, 2 * (llc_bytes() >> 20))) << 20;
  if (is_child) return child(o);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  return parent(o, self);
}
