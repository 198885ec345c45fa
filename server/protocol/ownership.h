#pragma once

// What keeps one user's tasks, uploads and objects away from every other
// user. The log API acts for the user of the request's login ticket; storage
// acts for the user its token was issued to. Each check gives the text of
// its refusal (answered 403), or an empty text when the caller may go on.

#include <cstdint>
#include <string>

namespace zb {

class BackendDb;
struct ObjectRecord;
struct UploadRecord;

// The user of a log API request: its login ticket must be valid and live no
// longer than `maxLifetime` seconds.
std::string ticketUser(const std::string& key, int64_t maxLifetime, const std::string& ticket,
                       std::string* uid);

// A "uid" named in a request's data must be the ticket's.
std::string sameUser(const std::string& named, const std::string& ticketUid);

// Only a task's own user reports it done or failed. An unknown logId passes:
// the handler answers it as before.
std::string taskOwnedBy(BackendDb& db, int64_t logId, const std::string& uid);

// A result report names the stored object it reports, and only one its own
// user stored: a report of another computer's or user's object, or of none,
// would point the task at bytes the user never sent. An unknown logId passes.
std::string reportedObjectOwnedBy(BackendDb& db, int64_t logId, const std::string& url,
                                  const std::string& uid);

// A name that another user's upload or stored object holds is not handed out
// and not uploaded to.
std::string nameFreeFor(BackendDb& db, const std::string& name, const std::string& uid);

std::string uploadOwnedBy(const UploadRecord& upload, const std::string& uid);
std::string objectOwnedBy(const ObjectRecord& object, const std::string& uid);

} // namespace zb
