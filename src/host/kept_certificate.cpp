/*
 * Puts a server key and certificate tied to the application-data folder into the certificate
 * store, once a setting has switched this on. AtInit and AtSvrIp each work out which listen
 * address counts and pass it to Use, which gathers the names, gets the pair from KeepIdentity and
 * hands it to the store. One lock covers both entry points and the state they share.
 */
#include "host/kept_certificate.h"

#include "host/number_setting.h"
#include "log/log.h"
#include "net/ssl_switch.h"
#include "platform/sockets.h"
#include "security/kept_identity.h"

namespace vantry::host {

namespace {
bool IsListeningAddress(const std::string& text, uint32_t* address) {
    return platform::ParseDottedIpv4(text.c_str(), address);
}
}  // namespace

security::SubjectNames NamesForAddress(const std::string& address, const std::string& hostName) {
    security::SubjectNames names;
    uint32_t parsed = 0;
    if (IsListeningAddress(address, &parsed) && parsed != 0) names.addresses.push_back(address);
    if (security::IsDnsName(hostName)) names.dnsNames.push_back(hostName);
    return names;
}

void KeptCertificate::AtInit(net::BindAddress& bindAddress, security::CertificateStore& certificates,
                             const std::string& appData) {
    std::lock_guard lock(lock_);
    // Once on, it stays on: a later call without the setting does not switch it off.
    on_ = on_ || SwitchSetting(kKeepCertificateSetting);
    if (!on_) return;
    uint32_t parsed = 0;
    const std::string address = bindAddress.Current();
    Use(IsListeningAddress(address, &parsed) ? address : svrIp_, certificates, appData);
}

void KeptCertificate::AtSvrIp(const char* text, net::BindAddress& bindAddress,
                              security::CertificateStore& certificates, const std::string& appData) {
    std::lock_guard lock(lock_);
    // As SetSvrIP takes it: a missing or too long text changes nothing.
    size_t length = 0;
    while (text != nullptr && length <= net::BindAddress::kSvrIpMax && text[length] != '\0') ++length;
    // The count stops at kSvrIpMax + 1, so a text of exactly kSvrIpMax characters still passes and
    // a longer one is not read to its end.
    if (text == nullptr || length > net::BindAddress::kSvrIpMax) return;
    // Recorded even while the switch is off, so that a later AtInit can fall back on it.
    svrIp_ = text;
    uint32_t parsed = 0;
    if (on_ && !IsListeningAddress(bindAddress.Current(), &parsed)) Use(svrIp_, certificates, appData);
}

// The caller holds lock_, since hostName_ is read and written here.
void KeptCertificate::Use(const std::string& address, security::CertificateStore& certificates,
                          const std::string& appData) {
    const std::string folder = net::GetCertPath(appData);
    if (folder.empty()) {
        log::Log("kept server certificate: no application-data folder; the load's pair serves");
        return;
    }
    // The last name the system gave: without the socket library (on Windows,
    // before Init or after Destroy) it gives none, and the certificate would
    // change back and forth.
    if (std::string name = platform::LocalHostName(); !name.empty()) hostName_ = name;
    security::KeptIdentity kept = security::KeepIdentity(folder, NamesForAddress(address, hostName_));
    if (!certificates.Replace(std::move(kept.key), std::move(kept.certificate)))
        log::Log("kept server certificate not usable; the load's pair serves");
}

}  // namespace vantry::host
