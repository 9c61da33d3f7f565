// Holds clients back until the host has been told that the server serves.
// The listeners accept from the moment each opens, so without it a client
// quick enough (or given the ports directly) could be answered, or offered
// to the host in a Connect event, before the Serving event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "net/connection.h"

namespace vantry::host {

// Passes every record on to the server once opened; until then a
// connection's record waits.
class ServingGate final : public net::RecordHandler {
public:
    explicit ServingGate(net::RecordHandler& server) : server_(server) {}

    // Start, before the listeners open.
    void Close() { open_.store(false); }
    // After the Serving event; also when the start-up failed or Stop runs,
    // so that no client waits for an event that will not come.
    void Open();
    void WaitUntilOpen();

    int32_t OnData(net::Connection& connection) override {
        WaitUntilOpen();
        return server_.OnData(connection);
    }
    net::CallOrder OrderOf(net::XdrInput& record) override { return server_.OrderOf(record); }

private:
    net::RecordHandler& server_;
    std::atomic<bool> open_{true};  // read alone once open: no lock on the way of a call
    std::mutex mutex_;
    std::condition_variable opened_;
};

}  // namespace vantry::host
