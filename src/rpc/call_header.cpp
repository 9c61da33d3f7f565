/*
 * Fills a call header in wire order and never fails outright: callers judge short input by
 * wholeWords and complete.
 */
#include "rpc/call_header.h"

#include <iterator>

namespace vantry::rpc {

CallHeader ReadCallHeader(net::XdrInput& input) {
    CallHeader h;
    uint32_t* words[] = {&h.mark, &h.xid, &h.messageType, &h.rpcVersion, &h.program,
                         &h.version, &h.procedure, &h.credentialFlavor, &h.credentialLength};
    // wholeWords counts only the unbroken run from the start: if words[2] is short, it stays 2
    // whatever follows.
    for (uint32_t i = 0; i < std::size(words); ++i)
        if (input.ReadUInt32(words[i]) == 4 && h.wholeWords == i) ++h.wholeWords;
    input.Skip(h.credentialLength);
    input.ReadUInt32(&h.verifierFlavor);
    if (input.ReadUInt32(&h.verifierLength) != 4) return h;
    h.complete = input.Skip(h.verifierLength) == h.verifierLength;
    return h;
}

}  // namespace vantry::rpc
