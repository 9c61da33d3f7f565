// Base of every RPC program (PORTMAP, MOUNT, NFS), with its console trace.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/call_order.h"
#include "net/record_buffers.h"

#if defined(__GNUC__) || defined(__clang__)
#define VANTRY_PRINTF_LIKE(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define VANTRY_PRINTF_LIKE(formatIndex, firstArgument)
#endif

namespace vantry::rpc {

struct CallInfo {
    uint32_t version = 0;
    uint32_t procedure = 0;
    const char* clientAddress = "";
    // Sent in clear to a listener whose TLS is on: nothing shows who sent it.
    bool callerUnverified = false;
};

// What a handler tells the RPC layer about a call.
enum HandleResult : int32_t {
    kCallHandled = 0,     // the handler's results form the reply body
    kCallGarbageArgs = 1, // arguments could not be decoded
    kCallProcUnavail = 2, // procedure (or, for NFS, version) not offered
    kCallProgMismatch = 3, // version outside SupportedVersions()
    kCallSystemError = 4,  // the reply could not be made (it does not fit the output buffer)
};

struct VersionRange {
    uint32_t low = 0;
    uint32_t high = 0xFFFFFFFFu;
};

// An RPC program: the server hands it each call of its program number.
class RpcProgram {
public:
    virtual ~RpcProgram() = default;
    virtual int32_t HandleCall(net::XdrInput& input, net::XdrOutput& output, const CallInfo& call) = 0;
    // Which calls sent before this one on its connection it must wait for,
    // from its arguments (input is positioned at them; reading moves it).
    // By default every call waits for all before it and all after wait for it.
    virtual net::CallOrder OrderOf(net::XdrInput& /*arguments*/, const CallInfo& /*call*/) {
        return net::CallOrder::Serial();
    }
    virtual void SetTrace(bool on) { trace_.store(on, std::memory_order_relaxed); }
    // Whether the call may be answered in clear while TLS is on (its caller
    // unverified). None by default.
    virtual bool ServedInClear(const CallInfo& /*call*/) const { return false; }
    // The versions a kCallProgMismatch answer reports.
    virtual VersionRange SupportedVersions() const { return {}; }
    bool TraceOn() const { return trace_.load(std::memory_order_relaxed); }
    // Prints to standard output while the trace is on.
    int32_t Trace(const char* format, ...) const VANTRY_PRINTF_LIKE(2, 3);

protected:
    // Switched by the host while calls run; a call reads it on its own.
    std::atomic<bool> trace_{false};
};

}  // namespace vantry::rpc
