// Writes the seed corpus of every fuzz target: valid calls and arguments
// made with the test client's own XDR writer, one file each, into
// <folder>/<target>/.
#include <openssl/ssl.h>

#include <filesystem>
#include <tuple>
#include <fstream>
#include <string>
#include <vector>

#include "support/rpc_client.h"

namespace {

using vantry::test::MakeCall;
using vantry::test::XdrWriter;
using Bytes = std::vector<uint8_t>;

void Write(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         std::streamsize(bytes.size()));
}

Bytes Handle() {
    Bytes handle(64, 0);
    handle[0] = 1;
    return XdrWriter().Opaque(handle.data(), uint32_t(handle.size())).bytes;
}

Bytes Prefixed(uint8_t selector, const Bytes& rest) {
    Bytes out{selector};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A handle for the dispatch target: its number among the wiring's handles,
// then the marker; the wiring puts that handle of its load in their place
// (see dispatch_wiring.h).
Bytes MarkedHandle(uint32_t id) {
    Bytes handle(64, 0);
    for (int i = 0; i < 4; ++i) handle[size_t(i)] = uint8_t(id >> (8 * i));
    const char marker[] = "VANTRYFZ";
    std::copy(marker, marker + 8, handle.begin() + 4);
    return XdrWriter().Opaque(handle.data(), uint32_t(handle.size())).bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Valid calls of every procedure of the three programs, over the tree the
// dispatch target makes (ids in its order: the root, a.txt, sub, sub/b.txt,
// link, empty).
void WriteDispatchSeeds(const std::filesystem::path& folder) {
    enum : uint32_t { kRoot, kFile, kSub, kInner, kLink, kEmpty };
    auto h = MarkedHandle;
    auto str = [](const std::string& s) { return XdrWriter().String(s).bytes; };
    XdrWriter setMode;  // mode 0600, nothing else, no guard
    setMode.U32(1).U32(0600).U32(0).U32(0).U32(1).U64(3).U32(0).U32(0).U32(0);
    XdrWriter createAttributes;
    createAttributes.U32(1).U32(0644).U32(0).U32(0).U32(0).U32(0).U32(0);
    const Bytes data(100, 'x');
    struct Seed {
        const char* name;
        uint32_t procedure;
        Bytes arguments;
    } nfs[] = {
        {"null", 0, {}},
        {"getattr", 1, h(kFile)},
        {"setattr", 2, Join({h(kFile), setMode.bytes})},
        {"lookup", 3, Join({h(kRoot), str("a.txt")})},
        {"lookup_dotdot", 3, Join({h(kSub), str("..")})},
        {"access", 4, Join({h(kFile), XdrWriter().U32(0x3F).bytes})},
        {"readlink", 5, h(kLink)},
        {"read", 6, Join({h(kInner), XdrWriter().U64(100).U32(4096).bytes})},
        {"write", 7, Join({h(kFile), XdrWriter().U64(4).U32(100).U32(2).Opaque(data.data(), 100).bytes})},
        {"create", 8, Join({h(kRoot), str("new.txt"), XdrWriter().U32(0).bytes, createAttributes.bytes})},
        {"create_exclusive", 8, Join({h(kRoot), str("ex.txt"), XdrWriter().U32(2).U64(0x1122334455667788).bytes})},
        {"mkdir", 9, Join({h(kSub), str("made"), createAttributes.bytes})},
        {"symlink", 10, Join({h(kRoot), str("sl"), createAttributes.bytes, str("sub/b.txt")})},
        {"mknod", 11, Join({h(kRoot), str("fifo"), XdrWriter().U32(7).bytes, createAttributes.bytes})},
        {"remove", 12, Join({h(kRoot), str("a.txt")})},
        {"rmdir", 13, Join({h(kRoot), str("empty")})},
        {"rename", 14, Join({h(kRoot), str("a.txt"), h(kSub), str("moved.txt")})},
        {"link", 15, Join({h(kFile), h(kEmpty), str("hard")})},
        {"readdir", 16, Join({h(kRoot), XdrWriter().U64(0).U64(0).U32(4096).bytes})},
        {"readdirplus", 17, Join({h(kRoot), XdrWriter().U64(0).U64(0).U32(4096).U32(65536).bytes})},
        {"fsstat", 18, h(kRoot)},
        {"fsinfo", 19, h(kRoot)},
        {"pathconf", 20, h(kRoot)},
        {"commit", 21, Join({h(kFile), XdrWriter().U64(0).U32(0).bytes})},
    };
    uint32_t xid = 100;
    for (const Seed& seed : nfs)
        Write(folder, "nfs_" + std::string(seed.name), MakeCall(xid++, 100003, 3, seed.procedure, seed.arguments));
    for (uint32_t version : {1u, 3u}) {
        std::string v = "mount" + std::to_string(version) + "_";
        Write(folder, v + "null", MakeCall(xid++, 100005, version, 0));
        Write(folder, v + "mnt", MakeCall(xid++, 100005, version, 1, str("/export")));
        Write(folder, v + "mnt_item", MakeCall(xid++, 100005, version, 1, str("/export/item")));
        Write(folder, v + "dump", MakeCall(xid++, 100005, version, 2));
        Write(folder, v + "umnt", MakeCall(xid++, 100005, version, 3, str("/export")));
        Write(folder, v + "umntall", MakeCall(xid++, 100005, version, 4));
        Write(folder, v + "export", MakeCall(xid++, 100005, version, 5));
    }
    XdrWriter mapping;
    mapping.U32(100003).U32(3).U32(6).U32(2049);
    Write(folder, "portmap_null", MakeCall(xid++, 100000, 2, 0));
    Write(folder, "portmap_set", MakeCall(xid++, 100000, 2, 1, mapping.bytes));
    Write(folder, "portmap_unset", MakeCall(xid++, 100000, 2, 2, mapping.bytes));
    Write(folder, "portmap_getport", MakeCall(xid++, 100000, 2, 3, mapping.bytes));
    Write(folder, "portmap_dump", MakeCall(xid++, 100000, 2, 4));
    Write(folder, "nfs_version2", MakeCall(xid++, 100003, 2, 1, h(kFile)));
}

// The TLS target's seeds: a mode byte (0: the client sends pieces of
// plaintext, 2: the same without a client certificate, 4: with a small record
// budget, 1: raw ciphertext),
// then for the client modes pieces of a 16-bit length and their bytes, cut
// so that records arrive whole, joined, and split at and inside their marks.
Bytes Piece(const Bytes& bytes) {
    Bytes out{uint8_t(bytes.size() >> 8), uint8_t(bytes.size())};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(std::min(to, bytes.size())));
}

// The first flight of a libssl TLS 1.2 client, as a raw ciphertext seed.
Bytes ClientHello() {
    Bytes hello;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* session = context == nullptr ? nullptr : SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (session != nullptr && in != nullptr && out != nullptr) {
        SSL_set_max_proto_version(session, TLS1_2_VERSION);
        SSL_set_bio(session, in, out);  // the session owns both now
        SSL_set_connect_state(session);
        in = out = nullptr;
        SSL_do_handshake(session);
        char* data = nullptr;
        long length = BIO_get_mem_data(SSL_get_wbio(session), &data);
        if (length > 0) hello.assign(data, data + length);
    }
    BIO_free(in);
    BIO_free(out);
    SSL_free(session);
    SSL_CTX_free(context);
    return hello;
}

void WriteTlsSeeds(const std::filesystem::path& folder) {
    const Bytes null = MakeCall(1, 100000, 2, 0);
    const Bytes getattr = MakeCall(2, 100003, 3, 1, MarkedHandle(1));
    const Bytes read = MakeCall(3, 100003, 3, 6, Join({MarkedHandle(3), XdrWriter().U64(0).U32(8192).bytes}));
    const Bytes mount = MakeCall(4, 100005, 3, 1, XdrWriter().String("/export").bytes);
    Write(folder, "whole", Join({{0}, Piece(null)}));
    Write(folder, "one_a_piece", Join({{0}, Piece(mount), Piece(getattr), Piece(read)}));
    Write(folder, "joined", Join({{0}, Piece(Join({null, getattr, read}))}));
    Write(folder, "mark_alone", Join({{0}, Piece(Slice(getattr, 0, 4)), Piece(Slice(getattr, 4, getattr.size()))}));
    Write(folder, "split_mark", Join({{0}, Piece(Slice(read, 0, 2)), Piece(Slice(read, 2, 30)),
                                     Piece(Join({Slice(read, 30, read.size()), Slice(null, 0, 3)})),
                                     Piece(Slice(null, 3, null.size()))}));
    Write(folder, "cut_short", Join({{0}, Piece(null), Piece(Slice(getattr, 0, getattr.size() - 5))}));
    Write(folder, "no_certificate", Join({{2}, Piece(null)}));
    // Long records: a NULL call whose mark counts filler after the call
    // (pieces of 0x8000 + n are n x 32 copies of the byte after them).
    for (auto [name, mode, units] : {std::tuple{"long_record", 0, 6000}, std::tuple{"long_record_refused", 4, 20000}}) {
        Bytes call = null;
        uint32_t mark = 0x80000000u | uint32_t(call.size() - 4 + size_t(units) * 32);
        for (int i = 0; i < 4; ++i) call[size_t(i)] = uint8_t(mark >> (24 - 8 * i));
        Write(folder, name, Join({{uint8_t(mode)}, Piece(call), {uint8_t(0x80 | (units >> 8)), uint8_t(units), 0}, Piece(null)}));
    }
    Write(folder, "client_hello", Join({{1}, ClientHello()}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::filesystem::path root = argv[1];

    // RPC calls: PORTMAP NULL, GETPORT and DUMP, other programs and versions,
    // a call cut inside its verifier.
    XdrWriter getport;
    getport.U32(100003).U32(3).U32(6).U32(0);
    Write(root / "rpc_call", "null", MakeCall(1, 100000, 2, 0));
    Write(root / "rpc_call", "getport", MakeCall(2, 100000, 2, 3, getport.bytes));
    Write(root / "rpc_call", "dump", MakeCall(3, 100000, 2, 4));
    Write(root / "rpc_call", "rpcbind4", MakeCall(4, 100000, 4, 3, getport.bytes));
    Write(root / "rpc_call", "nfs", MakeCall(5, 100003, 3, 1, Handle()));
    Write(root / "rpc_call", "no_credential", MakeCall(6, 100000, 2, 0, {}, 0));
    Bytes cut = MakeCall(7, 100000, 2, 0);
    cut.resize(cut.size() - 6);
    Write(root / "rpc_call", "cut", cut);
    Write(root / "rpc_call", "tls_probe", MakeCall(8, 100000, 2, 0, {}, 7));
    Write(root / "rpc_call", "tls_probe_nfs", MakeCall(9, 100003, 3, 0, {}, 7));

    // NFS arguments, behind the byte that picks the reader.
    XdrWriter name;
    name.String("file.txt");
    XdrWriter sattr;
    sattr.U32(1).U32(0644).U32(0).U32(0).U32(1).U64(4096).U32(2).U32(10).U32(0).U32(1);
    XdrWriter guard;
    guard.U32(1).U32(1700000000).U32(0);
    Bytes dirop = Handle();
    dirop.insert(dirop.end(), name.bytes.begin(), name.bytes.end());
    Write(root / "nfs_arguments", "handle", Prefixed(0, Handle()));
    Write(root / "nfs_arguments", "name", Prefixed(1, name.bytes));
    Write(root / "nfs_arguments", "sattr", Prefixed(2, sattr.bytes));
    Write(root / "nfs_arguments", "guard", Prefixed(3, guard.bytes));
    Write(root / "nfs_arguments", "dirop", Prefixed(4, dirop));
    Write(root / "nfs_arguments", "numbers", Prefixed(5, XdrWriter().U64(1ull << 40).U32(7).bytes));

    // MOUNT dirpath arguments.
    for (const char* path : {"/", "/docs", "/docs/a/b", "/docs/", "/drive/x", "\\share\\doc.txt", "/docs/../x"})
        Write(root / "mount_path", "dirpath_" + std::to_string(std::hash<std::string>()(path)),
              XdrWriter().String(path).bytes);

    // Real paths as a host passes them to Share.
    for (const char* path : {"C:\\Data", "  C:\\Data\\\\  ", "\\\\?\\D:/x/y", "\"C:\\quoted\"", "c:x", ".\\here",
                             "/home/me/docs", "\\\\server\\share", "#C:\\x"})
        Write(root / "real_path", "path_" + std::to_string(std::hash<std::string>()(path)),
              Bytes(path, path + std::char_traits<char>::length(path)));

    // Stream buffers: a mark, then a record, then operations.
    Bytes stream = {0x80, 0x00, 0x00, 0x18};
    Bytes call = MakeCall(8, 100000, 2, 0);
    stream.insert(stream.end(), call.begin(), call.end());
    Write(root / "stream_buffers", "call", stream);
    WriteDispatchSeeds(root / "dispatch");
    WriteTlsSeeds(root / "tls_records");
    return 0;
}
