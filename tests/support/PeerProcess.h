// A helper process of a test, started without a shell so that its id is known: the test
// reads its lines and can end it the way a crash does (SIGKILL).
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zqk::test
{
class PeerProcess
{
public:
    PeerProcess (const std::string& program, const std::vector<std::string>& args)
    {
        int out[2];
        if (::pipe (out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
        posix_spawn_file_actions_addclose (&actions, out[0]);
        posix_spawn_file_actions_addclose (&actions, out[1]);

        std::vector<std::string> all{program};
        all.insert (all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        if (::posix_spawn (&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);
        ::close (out[1]);
        output = ::fdopen (out[0], "r");
    }

    ~PeerProcess()
    {
        kill (SIGKILL);
        if (output != nullptr)
            std::fclose (output);
    }

    PeerProcess (const PeerProcess&) = delete;
    PeerProcess& operator= (const PeerProcess&) = delete;

    bool started() const noexcept { return pid > 0 && output != nullptr; }
    pid_t id() const noexcept { return pid; }

    // The next line the process printed, without its newline; empty at its end.
    std::string readLine()
    {
        char line[4096];
        if (output == nullptr || std::fgets (line, sizeof (line), output) == nullptr)
            return {};
        std::string s (line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }

    // Sends the signal and waits for the process to end; returns its wait status.
    int kill (int signal)
    {
        if (pid <= 0)
            return -1;
        ::kill (pid, signal);
        return wait();
    }

    int wait()
    {
        if (pid <= 0)
            return status;
        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid = -1;
        return status;
    }

    // The kernel drops a killed process's file locks when its last thread has closed the file,
    // which can come a little after waitpid has reported the end. Waits (at most timeoutMs) until
    // none of the given bytes of the file at `path` is locked.
    static bool waitForLocksToDrop (const std::string& path, const std::vector<int>& bytes, int timeoutMs = 2000)
    {
        const int fd = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        auto locked = [fd] (int byte)
        {
            flock probe{};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            probe.l_start = byte;
            probe.l_len = 1;
            return ::fcntl (fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
        };
        bool dropped = false;
        for (int waited = 0; !dropped && waited <= timeoutMs; waited += 2)
        {
            dropped = true;
            for (int byte : bytes)
                dropped = dropped && !locked (byte);
            if (!dropped)
                ::usleep (2000);
        }
        ::close (fd);
        return dropped;
    }

private:
    pid_t pid = -1;
    FILE* output = nullptr;
    int status = -1;
};
} // namespace zqk::test
