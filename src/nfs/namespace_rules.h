// How CREATE and RMDIR treat what is already there: the host's choice,
// made once when the library is loaded (host/namespace_settings.h).
#pragma once

namespace vantry::nfs {

struct NamespaceRules {
    // False (the default): CREATE UNCHECKED of an existing file changes only
    // the size the client gives, and RMDIR removes only an empty folder, as
    // standard NFS clients expect. True, for hosts whose own client relies on
    // the library's first behaviour: CREATE UNCHECKED always empties an
    // existing file, and RMDIR removes a folder with everything in it.
    bool classic = false;
};

}  // namespace vantry::nfs
