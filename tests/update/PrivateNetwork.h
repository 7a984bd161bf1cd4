// For one test: the calling thread, and every thread it starts from then on, live in
// a network namespace of their own with nothing but a loopback interface. Whatever
// the code under test looks up or connects to, nothing leaves this namespace; the
// test's name servers and HTTP server, made afterwards on this thread, are in it too.
#pragma once

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zqk::test
{
// Empty when the namespace is entered and its loopback is up.
inline juce::String enterPrivateNetwork()
{
    if (::unshare (CLONE_NEWNET) != 0)
        return "cannot enter a network namespace of its own: " + juce::String (std::strerror (errno));

    const int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "no socket in the new network namespace: " + juce::String (std::strerror (errno));
    ifreq request{};
    std::strncpy (request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl (fd, SIOCGIFFLAGS, &request) == 0;
    if (up)
    {
        request.ifr_flags = (short)(request.ifr_flags | IFF_UP);
        up = ::ioctl (fd, SIOCSIFFLAGS, &request) == 0;
    }
    const auto error = errno;
    ::close (fd);
    return up ? juce::String() : "cannot bring the loopback interface up: " + juce::String (std::strerror (error));
}
} // namespace zqk::test
