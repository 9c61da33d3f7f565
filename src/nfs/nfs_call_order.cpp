/*
 * Builds the order of a call from the file handles that lead its arguments. NfsCallOrder picks the
 * function of the procedure's row, and that function hands KeyedBy a reader. KeyedBy starts a
 * keyed order and lets the reader decode handles in wire order, adding each as a key.
 */
#include "nfs/nfs_call_order.h"

#include "nfs/nfs_arguments.h"
#include "nfs/nfs_procedures.h"

namespace vantry::nfs {

namespace {

void AddKey(net::CallOrder* order, const NfsFh3& handle) { order->AddKey(handle.Data(), handle.Length()); }

// The order of what read gives: keyed by it, or serial when the arguments are cut.
template <typename Read>
net::CallOrder KeyedBy(Read read) {
    net::CallOrder order = net::CallOrder::Keyed();
    try {
        read(&order);
    } catch (const DecodeFailure&) {
        // Keys already added go with the local order: a RENAME cut after its first folder must not
        // run keyed by that folder alone.
        return net::CallOrder::Serial();
    }
    return order;
}

}  // namespace

net::CallOrder OrderByFirstHandle(net::XdrInput& arguments) {
    return KeyedBy([&](net::CallOrder* order) {
        NfsFh3 handle;
        ReadOpaque(arguments, &handle);
        AddKey(order, handle);
    });
}

net::CallOrder OrderByBothFolders(net::XdrInput& arguments) {
    return KeyedBy([&](net::CallOrder* order) {
        DirOpArgs from;
        // The name is decoded along with the first handle because the second handle follows it on
        // the wire.
        ReadDirOpArgs(arguments, &from);
        AddKey(order, from.directory);
        NfsFh3 to;
        ReadOpaque(arguments, &to);
        AddKey(order, to);
    });
}

net::CallOrder OrderByFileAndFolder(net::XdrInput& arguments) {
    return KeyedBy([&](net::CallOrder* order) {
        NfsFh3 handle;
        ReadOpaque(arguments, &handle);
        AddKey(order, handle);
        ReadOpaque(arguments, &handle);
        AddKey(order, handle);
    });
}

net::CallOrder NfsCallOrder(uint32_t procedure, net::XdrInput& arguments) {
    const rpc::ProcedureRow<NfsProcedures>* row = NfsProcedures::RowOf(procedure);
    if (row == nullptr || row->order == nullptr) return net::CallOrder::Serial();
    return row->order(arguments);
}

}  // namespace vantry::nfs
