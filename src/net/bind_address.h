// The address text that listeners bind to: the one given to Init, the any
// address after Destroy, or the SetSvrIP fallback once a text did not parse.
#pragma once

#include <mutex>
#include <string>

namespace vantry::net {

class BindAddress {
public:
    static constexpr size_t kInitAddressMax = 126;
    static constexpr size_t kSvrIpMax = 143;

    // Init: false (nothing changed) for a missing or too long text.
    bool UseInitAddress(const char* text);
    // Destroy: the literal any address.
    void UseAnyAddress();
    // SetSvrIP: ignored for a missing or too long text.
    void SetSvrIp(const char* text);
    // The text the next listener binds to.
    std::string Current();
    // A listener met a text that does not parse: later listeners use SetSvrIP's.
    void FallBackToSvrIp();

private:
    enum class Source { kInit, kAny, kSvrIp };
    std::mutex mutex_;
    Source source_ = Source::kAny;
    std::string initAddress_;
    std::string svrIp_ = "0.0.0.0";
};

}  // namespace vantry::net
