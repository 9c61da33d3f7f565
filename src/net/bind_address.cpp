/*
 * Holds two address texts and a choice between them and the any address, guarded by one mutex.
 * Setters change a text, the choice or both. Current resolves the choice at each call, so a change
 * reaches later calls only.
 */
#include "net/bind_address.h"

#include <cstring>

namespace vantry::net {

namespace {
// Length of text, measured up to limit + 1 characters.
size_t BoundedLength(const char* text, size_t limit) {
    size_t n = 0;
    while (n <= limit && text[n] != '\0') ++n;
    // A result of limit + 1 means too long, however much text follows.
    return n;
}
}  // namespace

bool BindAddress::UseInitAddress(const char* text) {
    if (text == nullptr || BoundedLength(text, kInitAddressMax) > kInitAddressMax) return false;
    std::lock_guard lock(mutex_);
    initAddress_ = text;
    source_ = Source::kInit;
    return true;
}

void BindAddress::UseAnyAddress() {
    std::lock_guard lock(mutex_);
    source_ = Source::kAny;
}

// Stores the text without choosing it; Current returns it only after FallBackToSvrIp.
void BindAddress::SetSvrIp(const char* text) {
    if (text == nullptr || BoundedLength(text, kSvrIpMax) > kSvrIpMax) return;
    std::lock_guard lock(mutex_);
    svrIp_ = text;
}

std::string BindAddress::Current() {
    std::lock_guard lock(mutex_);
    switch (source_) {
        case Source::kInit: return initAddress_;
        case Source::kSvrIp: return svrIp_;
        case Source::kAny: break;
    }
    return "0.0.0.0";
}

void BindAddress::FallBackToSvrIp() {
    std::lock_guard lock(mutex_);
    source_ = Source::kSvrIp;
}

}  // namespace vantry::net
