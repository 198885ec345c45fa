#pragma once

// "com.zentu.commonservice": the signed-in user. The host signs in one user
// for its whole run (--uid), so the id never changes.

#include <cstdint>

#include "hxrefcounted.h"

class AuthenticationService : public HxRefCounted<hx::IZentuAuthentication> {
public:
    explicit AuthenticationService(std::uint64_t userId);

    std::uint64_t GetCurrentUserId() override;

private:
    const std::uint64_t m_userId;
};
