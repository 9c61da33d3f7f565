// The server's key and certificate kept across loads, as the host asks for
// it: VANTRY_KEEP_SERVER_CERTIFICATE=1, read at every Init (a host that links
// the library sets it with setenv in main, after the load). Off, the pair
// made at load serves as before. On, Init takes the pair kept in
// <app data>/Lumaro/cert/ (made there the first time) in place of the
// load's, with the listening address and the host name in the certificate's
// subjectAltName; SetSvrIP renews it when the listeners will fall back to
// its address. Once taken, the kept pair serves until unload.
#pragma once

#include <mutex>
#include <string>

#include "net/bind_address.h"
#include "security/certificate_store.h"
#include "security/subject_names.h"

namespace vantry::host {

inline constexpr const char* kKeepCertificateSetting = "VANTRY_KEEP_SERVER_CERTIFICATE";

// What the certificate names for a listening address text: the address when
// it is a dotted IPv4 other than the any address, and the host name when it
// is a DNS name (a client may mount by either; with the any address only the
// name is known to reach this machine).
security::SubjectNames NamesForAddress(const std::string& address, const std::string& hostName);

class KeptCertificate {
public:
    // Init: reads the setting; when on, puts the kept pair named for the
    // address the listeners will bind into certificates (appData: the
    // application-data folder; nothing is kept without one).
    void AtInit(net::BindAddress& bindAddress, security::CertificateStore& certificates, const std::string& appData);
    // SetSvrIP: the text is where the listeners go when Init's address does
    // not parse; the kept certificate follows it then.
    void AtSvrIp(const char* text, net::BindAddress& bindAddress, security::CertificateStore& certificates,
                 const std::string& appData);

private:
    void Use(const std::string& address, security::CertificateStore& certificates, const std::string& appData);
    std::mutex lock_;  // Init and SetSvrIP may come from host threads at once
    bool on_ = false;
    std::string svrIp_ = "0.0.0.0";
    std::string hostName_;
};

}  // namespace vantry::host
