// The open-stream table used by calls of many connections at once: writes
// of several threads to one file at different offsets, writes of another
// file that push the first one's stream out (one writer at most), reads of
// two files that push each other out (one reader at most), commits, and a
// sweeper that closes whatever is idle for a millisecond, and the write-back
// started by every unstable write. Every byte written
// is in its file, every read gives the bytes there, and no call fails;
// under ThreadSanitizer no stream is used unlocked.
#include "nfs/open_streams.h"

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "file_services_fixture.h"

namespace vantry::platform {
namespace {

using nfs::OpenStreamLimits;
using nfs::OpenStreams;

constexpr size_t kSlice = 4096;
constexpr int kWriters = 6;
constexpr int kRounds = 40;

std::string Pattern(int writer, int round) {
    std::string data(kSlice, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((writer * 29 + round * 3 + i) & 0xFF);
    return data;
}

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class OpenStreamsThreads : public FileServicesTest {};

TEST_F(OpenStreamsThreads, CallsOfManyThreadsLoseNoWriteAndReadWhatIsThere) {
    OpenStreamLimits limits;
    limits.writers = 1;
    limits.readers = 1;
    limits.idle = std::chrono::milliseconds(1);
    limits.writeBackEvery = kSlice;  // every unstable write starts the write-back beside the others
    OpenStreams streams(limits);
    MakeFile("one.bin", std::string(kWriters * kSlice, '\0'));
    MakeFile("two.bin", std::string(kWriters * kSlice, '\0'));
    const std::string readA(3 * kSlice, 'a'), readB(3 * kSlice, 'b');
    MakeFile("a.bin", readA);
    MakeFile("b.bin", readB);
    const uint32_t kOne = 1, kTwo = 2, kA = 3, kB = 4;

    std::vector<std::string> failures(kWriters + 3);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            const ItemRef one = Open("one.bin"), two = Open("two.bin");
            OpenStreams::WriteVerifier verifier{};
            for (int round = 0; round < kRounds; ++round) {
                const std::string data = Pattern(w, round);
                const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
                const uint64_t at = uint64_t(w) * kSlice;
                const int first = streams.Write(kOne, one, at, bytes, kSlice, false, &verifier);
                const int second = streams.Write(kTwo, two, at, bytes, kSlice, round % 5 == 0, &verifier);
                if (first != kCrtNoError || second != kCrtNoError)
                    failures[w] = "writes failed in round " + std::to_string(round) + " with errors " +
                                  std::to_string(first) + " and " + std::to_string(second);
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            const ItemRef a = Open("a.bin"), b = Open("b.bin");
            std::string buffer(readA.size(), '\0');
            for (int round = 0; round < kRounds * 2; ++round) {
                const bool first = (round + r) % 2 == 0;
                size_t got = 0;
                uint64_t size = 0;
                const int result = streams.Read(first ? kA : kB, first ? a : b, 0,
                                                reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), &got, &size);
                if (result != kCrtNoError || got != buffer.size() || buffer != (first ? readA : readB))
                    failures[kWriters + r] = "read in round " + std::to_string(round) + ": error " +
                                             std::to_string(result) + ", " + std::to_string(got) + " bytes";
            }
        });
    threads.emplace_back([&] {
        const ItemRef one = Open("one.bin");
        OpenStreams::WriteVerifier verifier{};
        for (int round = 0; round < kRounds; ++round)
            if (streams.Commit(kOne, one, &verifier) != kCrtNoError) failures[kWriters + 2] = "commit failed";
    });
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");

    streams.CloseAll();
    const std::string one = Contents(Local("one.bin")), two = Contents(Local("two.bin"));
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(one.substr(size_t(w) * kSlice, kSlice), Pattern(w, kRounds - 1)) << "slice " << w;
        EXPECT_EQ(two.substr(size_t(w) * kSlice, kSlice), Pattern(w, kRounds - 1)) << "slice " << w;
    }
    EXPECT_EQ(streams.OpenCount(), 0u);
}

}  // namespace
}  // namespace vantry::platform
