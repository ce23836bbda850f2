// QuillBench::SideBySide: two workloads timed alternately in one benchmark,
// so that their ratio is measured in one run, on one machine state.
// Thread-safety: one thread.
#ifndef QUILL_BENCH_SIDE_BY_SIDE_H_
#define QUILL_BENCH_SIDE_BY_SIDE_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace QuillBench {

// Two workloads timed alternately within each iteration. Each batch adds its
// time and its operation count to its side; the iteration's manual time is
// the sum of both sides.
class SideBySide {
 public:
  template <typename Batch>
  void time(int side, int64_t operations, Batch batch) {
    const auto start = std::chrono::steady_clock::now();
    batch();
    const auto stop = std::chrono::steady_clock::now();
    seconds_[side] += std::chrono::duration<double>(stop - start).count();
    operations_[side] += operations;
    iteration_ += std::chrono::duration<double>(stop - start).count();
  }

  // Ends an iteration: its time is the time of both sides.
  void finish_iteration(benchmark::State& state) {
    state.SetIterationTime(iteration_);
    iteration_ = 0;
  }

  double nanoseconds_per_operation(int side) const {
    return operations_[side] == 0 ? 0 : seconds_[side] * 1e9 / operations_[side];
  }

  // Counters `first`_ns and `second`_ns (per operation of sides 0 and 1) and
  // `ratio` (side 0 over side 1).
  void report(benchmark::State& state, const char* first, const char* second) const {
    state.counters[std::string(first) + "_ns"] = nanoseconds_per_operation(0);
    state.counters[std::string(second) + "_ns"] = nanoseconds_per_operation(1);
    state.counters["ratio"] = nanoseconds_per_operation(0) / nanoseconds_per_operation(1);
  }

 private:
  double seconds_[2] = {0, 0};
  int64_t operations_[2] = {0, 0};
  double iteration_ = 0;
};

}  // namespace QuillBench

#endif  // QUILL_BENCH_SIDE_BY_SIDE_H_
