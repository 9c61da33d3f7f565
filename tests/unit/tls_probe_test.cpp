// The RPC-with-TLS probe a listener takes: exactly a NULL call of its
// program and versions with the empty AUTH_TLS credential and the empty
// AUTH_NONE verifier, answered with STARTTLS.
#include "rpc/tls_probe.h"

#include <gtest/gtest.h>

#include "support/rpc_client.h"

namespace {
using namespace vantry;
using test::MakeCall;
using test::XdrWriter;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAuthTls = 7;

Bytes Probe(uint32_t xid, uint32_t program, uint32_t version) { return MakeCall(xid, program, version, 0, {}, kAuthTls); }

// The words of the header behind the mark: xid, type, RPC version, program,
// version, procedure, credential flavor and length, verifier flavor and length.
Bytes Header(std::vector<uint32_t> words, uint32_t mark = 0x80000028) {
    XdrWriter w;
    w.U32(mark);
    for (uint32_t word : words) w.U32(word);
    return w.bytes;
}

TEST(TlsProbe, AnswersStartTlsToTheProbeOfItsProgramAndVersionsOnly) {
    const rpc::TlsProbe mount(100005, {1, 3});
    const Bytes expected = XdrWriter().U32(0x80000020).U32(0xA1B2C3D4).U32(1).U32(0).U32(0).U32(8)
                               .Raw("STARTTLS", 8).U32(0).bytes;
    EXPECT_EQ(mount.Answer(Probe(0xA1B2C3D4, 100005, 3)), expected);
    EXPECT_EQ(mount.Answer(Probe(0xA1B2C3D4, 100005, 1)), expected);
    EXPECT_EQ(mount.BodyBytes(), Probe(1, 100005, 3).size() - 4);

    Bytes cut = Probe(1, 100005, 3);
    cut.pop_back();
    const struct {
        const char* name;
        Bytes record;
    } others[] = {
        {"another program", Probe(1, 100003, 3)},
        {"a version below", Probe(1, 100005, 0)},
        {"a version above", Probe(1, 100005, 4)},
        {"a plain NULL", MakeCall(1, 100005, 3, 0, {}, 0)},
        {"procedure 1", MakeCall(1, 100005, 3, 1, {}, kAuthTls)},
        {"a reply", Header({1, 1, 2, 100005, 3, 0, kAuthTls, 0, 0, 0})},
        {"RPC version 3", Header({1, 0, 3, 100005, 3, 0, kAuthTls, 0, 0, 0})},
        {"an AUTH_TLS verifier", Header({1, 0, 2, 100005, 3, 0, kAuthTls, 0, kAuthTls, 0})},
        {"a credential length with no body", Header({1, 0, 2, 100005, 3, 0, kAuthTls, 4, 0, 0})},
        {"a verifier length with no body", Header({1, 0, 2, 100005, 3, 0, kAuthTls, 0, 0, 4})},
        {"not the last fragment", Header({1, 0, 2, 100005, 3, 0, kAuthTls, 0, 0, 0}, 0x00000028)},
        {"cut short", cut},
        {"nothing", {}},
    };
    for (const auto& other : others) EXPECT_TRUE(mount.Answer(other.record).empty()) << other.name;
}

}  // namespace
