// The twelve exports of the server library as one table of function
// pointers, for programs that load the library at run time (the reference
// host and the tests' hosts). Each system's loader supplies the lookup.
#pragma once

#include "vantryserver.h"

#define VANTRY_LIBRARY_EXPORTS(X)                                                                                 \
    X(Init) X(Start) X(Stop) X(Destroy) X(Share) X(Unshare) X(SetCallbackFunction) X(SetSvrIP) X(LogOnOff)       \
        X(GetCertFp) X(SetPeerCertFp) X(GetVantryServerErrorInfo)

namespace vantry::host {

struct LibraryApi {
#define VANTRY_LIBRARY_ENTRY(name) decltype(&::name) name = nullptr;
    VANTRY_LIBRARY_EXPORTS(VANTRY_LIBRARY_ENTRY)
#undef VANTRY_LIBRARY_ENTRY
};

// Fills every entry through find(name), which gives the export's address or
// null. Returns the name of the first export not found, or null when all are.
template <typename Find>
const char* ResolveLibraryApi(LibraryApi& api, Find&& find) {
#define VANTRY_LIBRARY_RESOLVE(name)                                      \
    api.name = reinterpret_cast<decltype(api.name)>(find(#name));         \
    if (api.name == nullptr) return #name;
    VANTRY_LIBRARY_EXPORTS(VANTRY_LIBRARY_RESOLVE)
#undef VANTRY_LIBRARY_RESOLVE
    return nullptr;
}

}  // namespace vantry::host
