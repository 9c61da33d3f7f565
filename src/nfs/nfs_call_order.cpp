#include "nfs/nfs_call_order.h"

#include "nfs/nfs_arguments.h"

namespace vantry::nfs {

namespace {
constexpr uint32_t kProcNull = 0;
constexpr uint32_t kProcRename = 14;
constexpr uint32_t kProcLink = 15;
constexpr uint32_t kLastProcedure = 21;  // COMMIT
}  // namespace

net::CallOrder NfsCallOrder(uint32_t procedure, net::XdrInput& arguments) {
    if (procedure == kProcNull) return net::CallOrder::Free();
    if (procedure > kLastProcedure) return net::CallOrder::Serial();
    net::CallOrder order = net::CallOrder::Keyed();
    try {
        NfsFh3 handle;
        ReadOpaque(arguments, &handle);
        order.AddKey(handle.Data(), handle.Length());
        if (procedure == kProcRename) {
            Filename3 from;
            ReadOpaque(arguments, &from);
        }
        if (procedure == kProcRename || procedure == kProcLink) {
            ReadOpaque(arguments, &handle);
            order.AddKey(handle.Data(), handle.Length());
        }
    } catch (const DecodeFailure&) {
        return net::CallOrder::Serial();
    }
    return order;
}

}  // namespace vantry::nfs
