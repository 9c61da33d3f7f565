/*
 * Two lookups over constant tables: one gives the short name of an NFS status, the other the NFS
 * status for a C runtime error. Both scan from the top and stop at the first match. They differ on
 * a miss, where the first gives null and the second a general I/O error.
 */
#include "nfs/nfs_procedures.h"
#include "platform/file_services.h"

namespace vantry::nfs {

const char* NfsStatusName(uint32_t status) {
    struct Name { uint32_t value; const char* text; };
    static const Name kNames[] = {
        {1, "PERM"},        {2, "NOENT"},        {5, "IO"},          {6, "NXIO"},       {13, "ACCESS"},
        {17, "EXIST"},      {18, "XDEV"},        {19, "NODEV"},      {20, "NOTDIR"},    {21, "ISDIR"},
        {22, "INVAL"},      {27, "FBIG"},        {28, "NOSPC"},      {30, "ROFS"},      {31, "MLINK"},
        {63, "NAMETOOLONG"}, {66, "NOTEMPTY"},   {69, "DQUOT"},      {70, "STALE"},     {71, "REMOTE"},
        {10001, "BADHANDLE"}, {10002, "NOT_SYNC"}, {10003, "BAD_COOKIE"}, {10004, "NOTSUPP"},
        {10005, "TOOSMALL"}, {10006, "SERVERFAULT"}, {10007, "BADTYPE"}, {10008, "JUKEBOX"},
    };
    for (const Name& name : kNames)
        if (name.value == status) return name.text;
    // Status 0 has no row, so success gives null as well; check the result before printing it.
    return nullptr;
}

uint32_t NfsStatusOfCrtError(int crtError) {
    struct Mapping { int crt; uint32_t status; };
    static const Mapping kMappings[] = {
        {platform::kCrtNotPermitted, kNfsErrPerm},    {platform::kCrtNoEntry, kNfsErrNoEnt},
        {platform::kCrtAccessDenied, kNfsErrAccess},  {platform::kCrtExists, kNfsErrExist},
        {platform::kCrtCrossDevice, kNfsErrXDev},     {platform::kCrtNotDirectory, kNfsErrNotDir},
        {platform::kCrtIsDirectory, kNfsErrIsDir},    {platform::kCrtInvalid, kNfsErrInval},
        {platform::kCrtFileTooBig, kNfsErrFBig},      {platform::kCrtNoSpace, kNfsErrNoSpc},
        {platform::kCrtQuota, kNfsErrDQuot},          {platform::kCrtReadOnlyVolume, kNfsErrRoFs},
        {platform::kCrtTooManyLinks, kNfsErrMLink},   {platform::kCrtNameTooLong, kNfsErrNameTooLong},
        {platform::kCrtNotEmpty, kNfsErrNotEmpty},
    };
    for (const Mapping& mapping : kMappings)
        if (mapping.crt == crtError) return mapping.status;
    // An error without a row still has to reach the client as a failure. The value for no error
    // has no row either, so ask only after a call has failed.
    return kNfsErrIo;
}

}  // namespace vantry::nfs
