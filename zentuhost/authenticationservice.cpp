#include "authenticationservice.h"

AuthenticationService::AuthenticationService(std::uint64_t userId)
    : HxRefCounted(hx::kIAuthentication), m_userId(userId)
{
}

std::uint64_t AuthenticationService::GetCurrentUserId()
{
    return m_userId;
}
