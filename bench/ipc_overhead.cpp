// Measures what action_call adds around a trivial command: the hop onto the
// runtime's pool, the parameter parse, the router, the answer text and the
// reply. Prints microseconds per call, with and without the file logger.
//
//   cmake -S . -B build-bench -G Ninja -DMERROWVANE_BENCH=ON && ninja -C build-bench ipc_overhead_bench
//   build-bench/bench/ipc_overhead_bench [calls]
#include "main/ipc.h"
#include "thelib/log/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace {

double per_call_us(int calls, const char* action) {
    using clock = std::chrono::steady_clock;
    dalvern::Json args = {{"action", action}, {"params", "{}"}};
    auto start = clock::now();
    for (int i = 0; i < calls; ++i) {
        std::promise<void> done;
        auto f = done.get_future();
        dalvern::handle_invoke("action_call", args, [&done](bool, const std::string&) { done.set_value(); });
        f.wait();
    }
    return std::chrono::duration<double, std::micro>(clock::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
    per_call_us(1000, "is.dev");  // warm the pool
    double bare_action = per_call_us(calls, "is.dev");
    double routed = per_call_us(calls, "env.platform");

    char dir[] = "/tmp/mv-ipc-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    dalvern::thelib::logger::LoggerConfig config;
    config.dir = std::string(dir) + "/logs";
    config.stderr_fd = -1;
    dalvern::thelib::logger::setup_logger(config, "info");
    double logged = per_call_us(calls, "env.platform");

    std::printf("action_call round trip, %d calls each (target: under 50 us)\n", calls);
    std::printf("  is.dev (application action)         %8.2f us/call\n", bare_action);
    std::printf("  env.platform (routed command)       %8.2f us/call\n", routed);
    std::printf("  env.platform with the file logger   %8.2f us/call\n", logged);
    std::printf("  ratio to the 50 us target           %8.2f\n", logged / 50.0);
    std::string rm = std::string("rm -rf ") + dir;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
