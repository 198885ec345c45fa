/*
 * Compares the owner recorded with a task, upload, object or name against the calling user and
 * returns a refusal text, which is empty when the caller may go on. ticketUser comes first, since
 * the uid it fills in is what the other checks of a log request compare with. Nothing here writes
 * to the database.
 */
#include "protocol/ownership.h"

#include "base/clock.h"
#include "state/db.h"
#include "protocol/requestdata.h"
#include "protocol/tickets.h"

namespace zb {

std::string ticketUser(const std::string& key, int64_t maxLifetime, const std::string& ticket,
                       std::string* uid)
{
    if (ticket.empty())
        return "missing login ticket";
    const TicketCheck check = verifyTicket(key, ticket, nowSeconds(), maxLifetime, uid);
    return check == TicketCheck::Ok ? std::string() : std::string(ticketCheckText(check));
}

std::string sameUser(const std::string& named, const std::string& ticketUid)
{
    return named == ticketUid ? std::string() : std::string("uid is not the ticket's user");
}

std::string taskOwnedBy(BackendDb& db, int64_t logId, const std::string& uid)
{
    TaskRecord task;
    if (!db.findTask(logId, &task) || task.uid == uid)
        return std::string();
    return "the task belongs to another user";
}

std::string reportedObjectOwnedBy(BackendDb& db, int64_t logId, const std::string& url,
                                  const std::string& uid)
{
    TaskRecord task;
    // Only the task's existence matters here; whose task it is, taskOwnedBy decides.
    if (!db.findTask(logId, &task))
        return std::string();
    ObjectRecord object;
    // Only the last path segment of the url is looked up; its host and folders are not compared.
    if (!db.findObject(objectNameOfUrl(url), &object))
        return "the url names no stored object";
    return objectOwnedBy(object, uid).empty() ? std::string() : "the url names another user's object";
}

std::string nameFreeFor(BackendDb& db, const std::string& name, const std::string& uid)
{
    // One foreign holder refuses the name even when the user holds it too; with no holder at all
    // it is free.
    for (const std::string& holder : db.nameHolders(name)) {
        if (holder != uid)
            return "the name belongs to another user";
    }
    return std::string();
}

std::string uploadOwnedBy(const UploadRecord& upload, const std::string& uid)
{
    return upload.uid == uid ? std::string() : std::string("the upload belongs to another user");
}

std::string objectOwnedBy(const ObjectRecord& object, const std::string& uid)
{
    return object.uid == uid ? std::string() : std::string("the object belongs to another user");
}

} // namespace zb
