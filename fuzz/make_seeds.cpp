// Writes the seed corpus of every fuzz target: valid calls and arguments
// made with the test client's own XDR writer, one file each, into
// <folder>/<target>/.
#include <filesystem>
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
    return 0;
}
