/*
 * Lowers the soft RLIMIT_AS of this process to what is mapped plus a headroom, and puts the saved
 * limits back on destruction if the lowering worked.
 */
#include "support/address_space.h"

#include <QFile>

#include <unistd.h>

namespace test_support {

namespace {

// The address space this process has mapped now, from /proc/self/statm; 0 when unknown.
rlim_t mapped_bytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qulonglong pages = statm.readLine().split(' ').value(0).toULongLong(&ok);
    // With 4096-byte pages, a first field of 1000 gives 4096000 bytes.
    return ok ? rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace

AddressSpaceCap::AddressSpaceCap(rlim_t headroom)
{
    const rlim_t mapped = mapped_bytes();
    if (mapped == 0 || ::getrlimit(RLIMIT_AS, &saved) != 0)
        return;
    rlimit tight = saved;
    // The hard limit stays as it was, so the destructor can raise the soft one again without
    // privileges.
    tight.rlim_cur = mapped + headroom;
    set = ::setrlimit(RLIMIT_AS, &tight) == 0;
}

AddressSpaceCap::~AddressSpaceCap()
{
    if (set)
        ::setrlimit(RLIMIT_AS, &saved);
}

} // namespace test_support
