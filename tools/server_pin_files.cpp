/*
 * Puts the server's certificate and a stunnel configuration into the client folder and takes them
 * away again when the object dies. Write sets each path member only after its file was created,
 * and the destructor deletes only what those members name, so a file that was there before is not
 * touched.
 */
#include "server_pin_files.h"

#include "host_system.h"

namespace vantry::host {

namespace fs = std::filesystem;

ServerPinFiles::~ServerPinFiles() {
    std::error_code error;
    for (const fs::path& file : {stunnelConfig_, certificate_})
        if (!file.empty()) fs::remove(file, error);
}

bool ServerPinFiles::Write(const std::string& certificatePem, ReadyInfo& ready, std::string* failure) {
    if (certificatePem.empty()) {
        *failure = "the server's certificate could not be put in PEM form";
        return false;
    }
    // Named after this run's certificate: a run never meets the files of another.
    const std::string stem = "vantry-server-" + ready.fingerprint.substr(0, 16);
    // The names go into ready first because StunnelConfiguration is given ready to make its text;
    // they stay there when Write fails.
    ready.serverCertificateFile = stem + ".crt";
    ready.stunnelConfigFile = stem + ".stunnel.conf";
    const fs::path folder = PathOfUtf8(ready.clientFolder);
    const fs::path certificate = folder / PathOfUtf8(ready.serverCertificateFile);
    const fs::path stunnelConfig = folder / PathOfUtf8(ready.stunnelConfigFile);
    // symlink_status does not follow links, so a dangling link counts as being there already.
    auto refuse = [&](const fs::path& file) {
        std::error_code error;
        *failure = "cannot write " + Utf8Of(file) +
                   (fs::exists(fs::symlink_status(file, error)) ? " (it is there already; it is left alone)"
                                                                 : " (the folder is missing or not writable)");
        return false;
    };
    if (!WriteNewFile(certificate, certificatePem)) return refuse(certificate);
    certificate_ = certificate;
    if (!WriteNewFile(stunnelConfig, StunnelConfiguration(ready))) {
        std::error_code error;
        fs::remove(certificate_, error);
        certificate_.clear();
        return refuse(stunnelConfig);
    }
    stunnelConfig_ = stunnelConfig;
    return true;
}

}  // namespace vantry::host
