// The XDR stream and the record mark: any sequence of reads, skips, writes
// and seeks, driven by the input, keeps every position inside its buffer
// and every count within what was asked and what was there.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_input.h"
#include "net/client_connection.h"
#include "net/record_mark.h"

using namespace vantry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    // A fragment is taken in only where it fits behind what its record holds.
    uint32_t mark = provider.ConsumeIntegral<uint32_t>();
    uint32_t received = provider.ConsumeIntegralInRange<uint32_t>(net::kMarkSize, net::kStreamBufferSize + 8);
    if (net::FragmentFits(mark, received))
        VANTRY_FUZZ_CHECK(uint64_t(received) + net::FragmentLength(mark) <= net::kStreamBufferSize);

    static net::RecordBuffers stream(4096);  // a small output buffer reaches its end often
    std::vector<uint8_t> record = provider.ConsumeBytes<uint8_t>(provider.ConsumeIntegralInRange<size_t>(0, 8192));
    fuzz::LoadInput(stream, record.data(), record.size());
    stream.ResetOutput();
    std::vector<uint8_t> scratch(8192);
    while (provider.remaining_bytes() > 0) {
        uint32_t before = stream.Remaining();
        uint32_t want = provider.ConsumeIntegralInRange<uint32_t>(0, 9000);
        uint32_t count = 0;
        switch (provider.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: {
                uint32_t v = 0;
                count = stream.ReadUInt32(&v);
                VANTRY_FUZZ_CHECK(count <= 4);
                break;
            }
            case 1: {
                uint64_t v = 0;
                count = stream.ReadUInt64(&v);
                VANTRY_FUZZ_CHECK(count <= 8);
                break;
            }
            case 2:
                count = stream.ReadBytes(scratch.data(), std::min<uint32_t>(want, uint32_t(scratch.size())));
                break;
            case 3: count = stream.Skip(want); break;
            case 4: stream.WriteBytes(scratch.data(), std::min<uint32_t>(want, uint32_t(scratch.size()))); break;
            case 5: stream.WriteUInt64(want); break;
            case 6:
                stream.Seek(provider.ConsumeIntegral<int32_t>(),
                            net::SeekOrigin(provider.ConsumeIntegralInRange<int32_t>(0, 3)));
                break;
            case 7: stream.DiscardFrom(want); break;
        }
        VANTRY_FUZZ_CHECK(count <= before);
        VANTRY_FUZZ_CHECK(stream.Remaining() == before - count);
        VANTRY_FUZZ_CHECK(stream.Tell() <= 4096 && stream.OutputLength() <= 4096);
    }
    return 0;
}
