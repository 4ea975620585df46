// Process exit with CPU work still queued, built with a sanitizer (cmake/
// exit_sanitizers.cmake). Without arguments it starts fresh copies of itself,
// a few at a time; each queues quantize, quantized_matmul on the row path (on
// the caller alone and with the workers) and the GEMM path, and dequantize,
// then returns from main without waiting. Every child must exit 0 (a sanitizer
// report exits non-zero) within its deadline, else it is killed and counted as
// hung. Once a run has failed no more are started: the test has failed, and a
// build whose every child hangs fails within one deadline, not thirteen.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <mlx/mlx.h>

#include "encode/quantize.h"
#include "ops/dequantize.h"
#include "ops/quantized_matmul.h"

namespace mx = mlx::core;

namespace {

constexpr int kRuns = 50;
constexpr int kParallel = 4;
// A child takes 2-4 s alone under either sanitizer and up to 12.5 s while
// ctest runs eight tests beside four busy cores (8-vCPU 2.0 GHz Xeon): the
// deadline leaves twice that again for a machine half as fast. A child that waits for ever fails
// the test within one deadline (no run starts after a failure).
constexpr auto kDeadline = std::chrono::seconds(60);

// The work needs to be still running when main returns, not to be large: under
// a sanitizer even this much takes far longer than returning from main.
// The weights are sized so that the row path's products of one activation row
// run on the caller alone and of four on the workers too (see row_grain in
// core/zq_qmm_cpu.cpp), and the GEMM path cuts the output into several panels.
void queue_and_leave(int seed) {
  const int K = 512, N = 1024;
  mx::random::seed(uint64_t(seed));
  mx::array wf = mx::random::normal({N, K});
  auto q = zorvane::quantize(wf, "q4_k");
  mx::eval(q);
  std::vector<mx::array> outs;
  for (int M : {1, 4, 17, 64}) {
    outs.push_back(zorvane::quantized_matmul(mx::random::normal({M, K}), q[0], q[1], "q4_k", true));
  }
  outs.push_back(zorvane::dequantize(q[0], q[1], "q4_k", mx::float32));
  auto q8 = zorvane::quantize(wf, "q8_0");
  outs.insert(outs.end(), q8.begin(), q8.end());
  mx::async_eval(outs);
}

pid_t start_child(const char* self, int run) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string arg = std::to_string(run);
    execl(self, self, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int run_children(const char* self) {
  struct Child {
    pid_t pid;
    int run;
    std::chrono::steady_clock::time_point start;
  };
  std::vector<Child> running;
  int next = 0, failed = 0;
  std::chrono::steady_clock::duration slowest{};
  while ((next < kRuns && failed == 0) || !running.empty()) {
    while (next < kRuns && failed == 0 && int(running.size()) < kParallel) {
      running.push_back({start_child(self, next), next, std::chrono::steady_clock::now()});
      ++next;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (size_t i = 0; i < running.size();) {
      int status = 0;
      const pid_t r = waitpid(running[i].pid, &status, WNOHANG);
      const auto took = std::chrono::steady_clock::now() - running[i].start;
      if (r == 0 && took < kDeadline) {
        ++i;
        continue;
      }
      slowest = std::max(slowest, took);
      if (r == 0) {
        kill(running[i].pid, SIGKILL);
        waitpid(running[i].pid, &status, 0);
        std::fprintf(stderr, "run %d hung\n", running[i].run);
        ++failed;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run %d ended with status %d\n", running[i].run, status);
        ++failed;
      }
      running.erase(running.begin() + long(i));
    }
  }
  std::fprintf(stderr, "%d of %d runs failed; the slowest took %.1f s of its %lld s\n", failed,
               next, std::chrono::duration<double>(slowest).count(),
               static_cast<long long>(kDeadline.count()));
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    queue_and_leave(std::atoi(argv[1]));
    return 0;
  }
  return run_children("/proc/self/exe");
}
