// Lines per second through the buffered log file sink from 1 and 8 threads,
// and the cost of a log call below the verbosity, each beside the same work
// through spdlog's file logger.
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_TRACE  // level tests at run time, like ours

#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <logging/fileloghandler.h>
#include <logging/logger.h>

namespace {

// The private home main sets: the default log file lives under it.
std::string BenchDirectory() { return qv::bench::UsePrivateHome(); }

// Set up by thread 0 before the timed loop, torn down by it after; the loop's
// start and end are barriers for all threads.
std::shared_ptr<qv::FileLogHandler> g_sink;
std::shared_ptr<spdlog::logger> g_spdlog;

void FileSinkLines(benchmark::State& state) {
    std::string path = BenchDirectory() + "sink.log";
    if (state.thread_index() == 0) {
        std::filesystem::remove(path);
        qv::Logger::Get().Reset(false);  // the file sink only, no console
        g_sink = std::make_shared<qv::FileLogHandler>(&qv::Logger::Get());
        g_sink->SetFilePath(path);
        g_sink->SetMaxSize(UINT64_C(1) << 40);  // no rotation: the reference has none
        qv::Logger::Get().AddHandler(g_sink);
    }
    int64_t i = 0;
    for (auto _ : state) {
        LOG_INFO("line %lld of %s", static_cast<long long>(i++), "the benchmark");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        qv::Logger::Get().Reset(false);
        g_sink.reset();  // writes out the rest
        std::filesystem::remove(path);
    }
}

void SpdlogLines(benchmark::State& state) {
    std::string path = BenchDirectory() + "spdlog.log";
    if (state.thread_index() == 0) {
        g_spdlog = spdlog::basic_logger_mt("bench", path, true);
        // The same fields as a line of our file: time, program~thread, level, file:line, text.
        g_spdlog->set_pattern("%H%M%S.%e <logging_bench~%t> %L [%s:%#] %v");
        g_spdlog->set_level(spdlog::level::info);
    }
    int64_t i = 0;
    for (auto _ : state) {
        SPDLOG_LOGGER_INFO(g_spdlog, "line {} of {}", i++, "the benchmark");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_spdlog->flush();
        g_spdlog.reset();
        spdlog::drop("bench");
        std::filesystem::remove(path);
    }
}

void FileSinkBelowVerbosity(benchmark::State& state) {
    qv::Logger::Get().Reset(false);
    qv::Logger::Get().SetVerbosity(qv::kLogInfo);
    int64_t i = 0;
    for (auto _ : state) {
        LOG_VERBOSE("line %lld of %s", static_cast<long long>(i++), "the benchmark");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void SpdlogBelowLevel(benchmark::State& state) {
    auto logger = spdlog::basic_logger_mt("quiet", BenchDirectory() + "quiet.log", true);
    logger->set_level(spdlog::level::info);
    int64_t i = 0;
    for (auto _ : state) {
        SPDLOG_LOGGER_DEBUG(logger, "line {} of {}", i++, "the benchmark");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    spdlog::drop("quiet");
}

}  // namespace

BENCHMARK(FileSinkLines)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SpdlogLines)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(FileSinkBelowVerbosity);
BENCHMARK(SpdlogBelowLevel);

QV_BENCHMARK_MAIN();
