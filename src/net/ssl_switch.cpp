#include "net/ssl_switch.h"

#include "log/app_data.h"
#include "log/log.h"
#include "platform/native_files.h"

namespace vantry::net {

std::string GetCertPath(const std::string& appData) {
    if (appData.empty()) return std::string();
    std::string folder = log::PathUnder(appData, {"Lumaro", "cert"}, true);
    if (log::makeDir(folder) != 0) {
        log::Log("GetCertPath, makeDir failed, path:" + folder);
        return std::string();
    }
    return folder;
}

bool LoadSslSwitch(const std::string& appData) {
    std::string folder = GetCertPath(appData);
    // Never the bare name in the current folder: a stray file there must not
    // switch TLS off.
    bool disabled = !folder.empty() && platform::CanOpenForReading(folder + "ssl_disable");
    log::Log(disabled ? "_isSslEnable false" : "_isSslEnable true");
    return !disabled;
}

bool LoadSslSwitch() { return LoadSslSwitch(log::GetAppDataPath()); }

}  // namespace vantry::net
