/*
 * Holds the host's service root in one atomic pointer, so that any thread can read it, and makes
 * the component's lookups through it.
 */
#include "hostservices.h"

#include <atomic>

namespace HostServices {
namespace {
std::atomic<hx::IHxServiceRoot*> g_root{nullptr};
} // namespace

void setRoot(hx::IHxServiceRoot* r)
{
    // No reference is taken here; the pointer is stored as it comes.
    g_root.store(r);
}

hx::IHxServiceRoot* root()
{
    return g_root.load();
}

hx::IZentuServiceConnectionEx* openServiceConnection(std::uint32_t appId)
{
    auto* connection = createComponent<hx::IZentuServiceConnectionEx>(hx::kServiceConnection,
                                                                       hx::kIServiceConnectionEx);
    if (connection)
        connection->Subscribe(appId);
    return connection;
}

std::uint64_t currentUserId()
{
    auto* auth = service<hx::IZentuAuthentication>(hx::kCommonService, hx::kIAuthentication);
    if (!auth)
        return 0;
    // The id is fetched before Release, after which `auth` must not be used.
    const std::uint64_t id = auth->GetCurrentUserId();
    auth->Release();
    return id;
}

QString currentUserIdText()
{
    return QString::number(static_cast<qulonglong>(currentUserId()));
}

} // namespace HostServices
