// The objects of the library an NFS call meets, wired as the runtime wires
// them (without gtest, so that the fuzz targets use it too).
#pragma once

#include "host/runtime.h"
#include "nfs/nfs_procedures.h"
#include "share/mount_program.h"
#include "share/share_registry.h"

namespace vantry::test {

struct NfsWiring {
    explicit NfsWiring(nfs::OpenStreamLimits streamLimits = {}, nfs::NamespaceRules rules = {})
        : cmd{nfs::NfsContext{files, scope}, nfs::OwnerIds{}, streamLimits, rules} {
        files.SetTranslator(&shares);
        mount.SetTargets(&shares);
    }
    ~NfsWiring() {
        mount.SetTargets(nullptr);
        files.SetTranslator(nullptr);
    }
    nfs::FileHandleTable files;
    share::MountProgram mount{files};
    share::ShareRegistry shares{mount.Exports()};
    host::Runtime::ShareScope scope{shares};
    nfs::NfsProcedures cmd;
};

}  // namespace vantry::test
