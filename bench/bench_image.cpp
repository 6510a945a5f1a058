// The embedded image loaded and checked, against zlib's crc32 over the same bytes.
#include "benchsupport.h"

#include "image/updatefile.h"

#include <QCoreApplication>
#include <QFile>

#include <zlib.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

const QString kEmbeddedImage = QStringLiteral(":/KT48xvLQ_main_V104.udf");
constexpr int kAreas = 2;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

void imageLoad(benchmark::State &state)
{
    QFile file(kEmbeddedImage);
    if (!file.open(QIODevice::ReadOnly)) {
        state.SkipWithError("the embedded image cannot be read");
        return;
    }
    const QByteArray bytes = file.readAll();
    const auto *data = reinterpret_cast<const Bytef *>(bytes.constData());
    double loadSeconds = 0;
    double crcSeconds = 0;
    // Taken in turns, so that whatever else the machine does falls on both alike.
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        uLong crc = crc32(0, data, uInt(bytes.size()));
        benchmark::DoNotOptimize(crc);
        const Clock::time_point t1 = Clock::now();
        UpdateFile image;
        const bool loaded = image.load(kEmbeddedImage);
        const Clock::time_point t2 = Clock::now();
        if (!loaded || image.data.areas.size() != kAreas || image.bytes != bytes) {
            state.SkipWithError("the embedded image did not load as it is");
            break;
        }
        crcSeconds += secondsBetween(t0, t1);
        loadSeconds += secondsBetween(t1, t2);
        state.SetIterationTime(secondsBetween(t1, t2));
    }
    if (state.iterations() == 0 || crcSeconds <= 0)
        return;
    state.counters["crc32_us"] = benchmark::Counter(crcSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = loadSeconds / crcSeconds;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * bytes.size());
}
BENCHMARK(imageLoad)->UseManualTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("max", BenchSupport::largest);

} // namespace

KT_BENCHMARK_MAIN(QCoreApplication)
