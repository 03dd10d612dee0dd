#pragma once

// A cap on this process's address space, so that a reader that would hold
// far more than it should runs out of memory for real. Linux only.

#include <sys/resource.h>

namespace test_support {

// AddressSanitizer reserves more address space than any cap leaves.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SPACE_CAN_BE_CAPPED = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool ADDRESS_SPACE_CAN_BE_CAPPED = false;
#else
inline constexpr bool ADDRESS_SPACE_CAN_BE_CAPPED = true;
#endif
#else
inline constexpr bool ADDRESS_SPACE_CAN_BE_CAPPED = true;
#endif

// While it lives, the process may map headroom bytes beyond what it has
// mapped when it is made; the earlier cap comes back when it goes.
class AddressSpaceCap
{
public:
    explicit AddressSpaceCap(rlim_t headroom);
    AddressSpaceCap(const AddressSpaceCap &) = delete;
    AddressSpaceCap &operator=(const AddressSpaceCap &) = delete;
    ~AddressSpaceCap();

    // False when the cap could not be set; nothing is capped then.
    bool isSet() const { return set; }

private:
    rlimit saved{};
    bool set = false;
};

} // namespace test_support
