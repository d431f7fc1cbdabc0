// Brimlet, the reporting and database-lock library (our own stand-in).
//
// Configuration keys read from the JSON text of Initialize_ILocalInterface
// (nested objects or dotted names; all optional):
//   Brimlet.StatusFile  file the status lines go to, one JSON object a line:
//                       {"t": ms since 1970, "id": directive id, "line": text,
//                        "state": state word}; none: status lines go nowhere
//   Brimlet.LockFile    file the database locks are taken on; default: the
//                       value of DBPath followed by ".lock"; without DBPath
//                       the sync program's own default database,
//                       application.baseName followed by ".db.lock" in the
//                       working folder; else "<tmp>/Brimlet-db.lock"
//   Brimlet.LockWait    seconds a lock request waits while another process
//                       holds the lock (default 60); once a wait has run
//                       out, later requests of the process try once, without
//                       waiting
//   Brimlet.JournalFile file the library's own entry points are recorded in,
//                       one JSON object a line with "t" and "event":
//                       "initialize" (with "compact": the text had no blank
//                       outside strings, "stringLeaves": every leaf was a
//                       string, "keys": the dotted names of all leaves,
//                       sorted, "AppendEOL": that key's text), "create",
//                       "release" (of any instance), "terminate"
// No value of the configuration is written anywhere but AppendEOL's (it may
// hold a proxy password).
#pragma once

#include "platform/quellisext/ICloudInterface.h"

#include <ostream>
#include <string>

// A database lock: shared for readers, exclusive for a writer, held until
// Release. Other processes taking the same lock wait. The locks of one
// process count as one holder and never wait for each other; once one of
// them is a writer's, the process holds the lock exclusively until its last
// lock is released.
class IDataBaseLockingSession
{
public:
    virtual ~IDataBaseLockingSession() = default;
    // Gives the lock back and frees the object; always 0.
    virtual int Release() = 0;
};

extern "C" {

// config: the whole configuration as JSON text; text: filled with the reason
// when the text is not a JSON object (false).
bool Initialize_ILocalInterface(const char* config, std::string& text);
// log: trace lines of the library (one per status line); may be null. The
// caller gives the instance back with Release.
QORQuellisExt::ICloudInterface* Create_ILocalInterface(int flags, std::ostream* log, const char* reserved);
void Terminate_ILocalInterface();
// Null when the lock file cannot be opened or the lock stayed held by
// another process past the wait.
IDataBaseLockingSession* Create_IDataBaseLockingSession(bool write, int reserved);

// Why the calling thread's last Create_IDataBaseLockingSession gave null:
// kLockGranted (it did not), kLockFileUnusable or kLockHeld; text: a line that
// names the lock file.
enum { kLockGranted = 0, kLockFileUnusable = 1, kLockHeld = 2 };
int Get_IDataBaseLockingError(std::string& text);

}
