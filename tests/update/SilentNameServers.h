// For one test: this process looks host names up through name servers on
// 127.0.0.x that take every query and never answer, as a machine's resolver
// does when the network it was set up for is gone; or that answer the first
// few queries (every name is 127.0.0.1) and then fall silent; or that keep
// every query until the test lets them answer (late, as a slow network does).
// Queries still unanswered when the servers go are told the name does not exist,
// so no lookup of one test lingers into the next. The test's own
// /etc/resolv.conf is bind-mounted over the real one inside the private mount
// namespace every test process lives in (tests/support/PrivateShm.cpp): no other
// process sees it, and no query leaves 127.0.0.0/8.
#pragma once

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zqk::test
{
class SilentNameServers
{
public:
    // count servers, each on an address of its own; options as resolv.conf spells
    // them ("timeout:5 attempts:1"); the first answeredFirst queries get an answer.
    explicit SilentNameServers (int count = 1, const juce::String& options = {}, int answeredFirst = 0)
        : toAnswer (answeredFirst)
    {
        // Other test processes may hold some of these addresses: take the first free ones.
        for (int last = 60; last < 250 && (int)sockets.size() < count; ++last)
        {
            const int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons (53);
            address.sin_addr.s_addr = htonl (0x7f000000u | (uint32_t)last);
            if (fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0)
            {
                sockets.push_back (fd);
                conf << "nameserver 127.0.0." << last << "\n";
                continue;
            }
            const auto error = errno;
            if (fd >= 0)
                ::close (fd);
            if (error != EADDRINUSE)
            {
                unprivileged = error == EACCES;
                problem = "cannot listen on port 53: " + juce::String (std::strerror (error));
                return;
            }
        }
        if ((int)sockets.size() < count)
        {
            problem = "no free address on 127.0.0.0/8 for a name server";
            return;
        }
        if (options.isNotEmpty())
            conf << "options " << options << "\n";

        listener = std::thread ([this] { listen(); });

        confFile = juce::File::createTempFile ("resolv.conf");
        if (!confFile.replaceWithText (conf, false, false, "\n") ||
            ::mount (confFile.getFullPathName().toRawUTF8(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        {
            problem = "cannot bind a resolv.conf over /etc/resolv.conf: " + juce::String (std::strerror (errno));
            return;
        }
        mounted = true;
        // Whatever the resolver reads from now on must be ours, or no test may go on.
        if (juce::File ("/etc/resolv.conf").loadFileAsString() != conf)
            problem = "/etc/resolv.conf does not read as the one mounted over it";
    }

    ~SilentNameServers()
    {
        if (mounted)
            ::umount2 ("/etc/resolv.conf", MNT_DETACH);
        confFile.deleteFile();
        stopping = true;
        if (listener.joinable())
            listener.join();
        for (const int fd : sockets)
            ::close (fd);
    }

    SilentNameServers (const SilentNameServers&) = delete;
    SilentNameServers& operator= (const SilentNameServers&) = delete;

    // Empty when every lookup of this process now goes to these servers.
    const juce::String& setUpProblem() const { return problem; }
    // Port 53 takes privileges this process lacks (tests normally run as root).
    bool lacksPrivilege() const { return unprivileged; }

    // Waits up to timeoutMs for the n-th query to arrive.
    bool waitForQueries (int n, int timeoutMs = 20000) const
    {
        for (int waited = 0; waited < timeoutMs && queries.load() < n; waited += 5)
            juce::Thread::sleep (5);
        return queries.load() >= n;
    }

    int queriesSeen() const { return queries.load(); }

    // Every query kept so far is answered now, and every later one at once.
    void answerFromNowOn() { answerAll = true; }

private:
    void listen()
    {
        std::vector<pollfd> fds;
        for (const int fd : sockets)
            fds.push_back ({fd, POLLIN, 0});
        std::vector<Query> kept;
        while (!stopping)
        {
            if (answerAll && !kept.empty())
            {
                for (const auto& q : kept)
                    answer (q.fd, q.bytes.data(), q.bytes.size(), q.from);
                kept.clear();
            }
            if (::poll (fds.data(), fds.size(), 20) <= 0)
                continue;
            for (const auto& p : fds)
            {
                if ((p.revents & POLLIN) == 0)
                    continue;
                unsigned char query[512];
                sockaddr_in from{};
                socklen_t fromSize = sizeof (from);
                const auto size =
                    ::recvfrom (p.fd, query, sizeof (query), 0, reinterpret_cast<sockaddr*> (&from), &fromSize);
                if (size <= 0)
                    continue;
                if (queries.fetch_add (1) < toAnswer || answerAll)
                    answer (p.fd, query, (size_t)size, from);
                else
                    kept.push_back ({p.fd, std::vector<unsigned char> (query, query + size), from});
            }
        }
        for (const auto& q : kept)
            answer (q.fd, q.bytes.data(), q.bytes.size(), q.from, answerAll ? Reply::address : Reply::noSuchName);
    }

    enum class Reply
    {
        address,   // 127.0.0.1 for an A query, nothing for anything else
        noSuchName // for every query
    };

    // The question sent back with the reply.
    static void answer (int fd, const unsigned char* query, size_t size, const sockaddr_in& to,
                        Reply reply = Reply::address)
    {
        size_t end = 12;
        while (end < size && query[end] != 0)
            end += query[end] + 1u;
        end += 5; // the root label, type and class
        if (end > size)
            return;
        const bool withAddress = reply == Reply::address && query[end - 4] == 0 && query[end - 3] == 1;

        std::vector<unsigned char> message (query, query + end);
        message[2] = 0x81;                                     // a response, recursion desired
        message[3] = reply == Reply::noSuchName ? 0x83 : 0x80; // recursion available; no such name, or no error
        message[4] = 0, message[5] = 1;
        message[6] = 0, message[7] = withAddress ? 1 : 0;
        for (size_t i = 8; i < 12; ++i)
            message[i] = 0;
        if (withAddress)
        {
            const unsigned char record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
            message.insert (message.end(), record, record + sizeof (record));
        }
        ::sendto (fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
    }

    struct Query
    {
        int fd;
        std::vector<unsigned char> bytes;
        sockaddr_in from;
    };

    std::vector<int> sockets;
    juce::String conf, problem;
    juce::File confFile;
    bool mounted = false, unprivileged = false;
    const int toAnswer;
    std::atomic<int> queries{0};
    std::atomic<bool> stopping{false}, answerAll{false};
    std::thread listener;
};
} // namespace zqk::test
