// A small HTTP/1.1 server on 127.0.0.1 (a free port the system picks), run on
// its own thread for one test. Each path answers as scripted; a hanging path
// accepts the request and never answers until the server stops; a dripping path
// sends its body a few bytes at a time (and serves nobody else meanwhile); a gated
// path answers once the test opens its gate (serving nobody else meanwhile either).
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace zqk::test
{
class LocalHttpServer
{
public:
    struct Answer
    {
        Answer (int statusCode = 200, juce::String bodyText = {}, juce::String locationHeader = {}, bool hangUp = false,
                int bodyBytesPerSecond = 0)
            : status (statusCode), body (std::move (bodyText)), location (std::move (locationHeader)), hang (hangUp),
              dripBytesPerSecond (bodyBytesPerSecond)
        {
        }

        int status;
        juce::String body;
        juce::String location;                   // sent as the Location header when set
        bool hang;                               // read the request, then say nothing
        int dripBytesPerSecond;                  // above 0: the body goes out at this pace, ten pieces a second
        const std::atomic<bool>* gate = nullptr; // set: the answer waits until it is true
    };

    LocalHttpServer()
    {
        listener.createListener (0, "127.0.0.1");
        thread = std::thread ([this] { serve(); });
    }

    ~LocalHttpServer()
    {
        stopping = true;
        thread.join();
    }

    LocalHttpServer (const LocalHttpServer&) = delete;
    LocalHttpServer& operator= (const LocalHttpServer&) = delete;

    bool isListening() const { return listener.getBoundPort() > 0; }
    juce::String url (const juce::String& path) const
    {
        return "http://127.0.0.1:" + juce::String (listener.getBoundPort()) + path;
    }

    void answer (const juce::String& path, Answer a)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        answers[path] = std::move (a);
    }

    // Paths in the order they were requested.
    juce::StringArray requests() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return requested;
    }

    // Bytes of dripping bodies sent so far.
    int bytesDripped() const { return dripped.load(); }

    // Waits up to timeoutMs for the n-th request to arrive.
    bool waitForRequests (int n, int timeoutMs = 5000) const
    {
        for (int waited = 0; waited < timeoutMs; waited += 5)
        {
            if (requests().size() >= n)
                return true;
            juce::Thread::sleep (5);
        }
        return requests().size() >= n;
    }

private:
    void serve()
    {
        std::vector<std::unique_ptr<juce::StreamingSocket>> held; // hanging connections, open until the end
        while (!stopping)
        {
            if (listener.waitUntilReady (true, 20) != 1)
                continue;
            std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());
            if (client == nullptr)
                continue;

            const auto path = readRequestPath (*client);
            Answer a;
            bool known = false;
            {
                const std::lock_guard<std::mutex> lock (mutex);
                requested.add (path);
                if (auto it = answers.find (path); it != answers.end())
                    a = it->second, known = true;
            }
            if (!known)
                a = {404, "not found", {}, false};

            if (a.hang)
            {
                held.push_back (std::move (client));
                continue;
            }
            while (a.gate != nullptr && !a.gate->load() && !stopping)
                juce::Thread::sleep (5);

            const auto bodyBytes = a.body.toStdString();
            juce::String head;
            head << "HTTP/1.1 " << a.status << " Scripted\r\n"
                 << "Content-Type: text/plain\r\n"
                 << "Content-Length: " << (int)bodyBytes.size() << "\r\n"
                 << "Connection: close\r\n";
            if (a.location.isNotEmpty())
                head << "Location: " << a.location << "\r\n";
            head << "\r\n";
            const auto headBytes = head.toStdString();
            writeAll (*client, headBytes.data(), headBytes.size());
            if (a.dripBytesPerSecond > 0)
                drip (*client, bodyBytes, a.dripBytesPerSecond);
            else
                writeAll (*client, bodyBytes.data(), bodyBytes.size());
            client->close();
        }
    }

    static juce::String readRequestPath (juce::StreamingSocket& client)
    {
        std::string request;
        char buffer[1024];
        while (request.find ("\r\n\r\n") == std::string::npos && request.size() < 16384)
        {
            if (client.waitUntilReady (true, 2000) != 1)
                break;
            const auto got = client.read (buffer, sizeof (buffer), false);
            if (got <= 0)
                break;
            request.append (buffer, (size_t)got);
            if ((unsigned char)request[0] == 0x16)
                return "<tls>"; // a TLS handshake: someone came here with https
        }
        // "GET /path HTTP/1.1"
        const juce::String firstLine = juce::String (request).upToFirstOccurrenceOf ("\r\n", false, false);
        return firstLine.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
    }

    // Until the body is out, the client has gone or the server stops.
    void drip (juce::StreamingSocket& client, const std::string& body, int bytesPerSecond)
    {
        const auto piece = (size_t)juce::jmax (1, bytesPerSecond / 10);
        for (size_t sent = 0; sent < body.size() && !stopping; sent += piece)
        {
            const auto size = juce::jmin (piece, body.size() - sent);
            if (!writeAll (client, body.data() + sent, size))
                return;
            dripped += (int)size;
            juce::Thread::sleep (100);
        }
    }

    // MSG_NOSIGNAL: a client that hung up must not take the test process down with SIGPIPE.
    static bool writeAll (juce::StreamingSocket& client, const char* data, size_t size)
    {
        while (size > 0)
        {
            const auto written =
                ::send (client.getRawSocketHandle(), data, juce::jmin (size, (size_t)65536), MSG_NOSIGNAL);
            if (written <= 0)
                return false;
            data += written;
            size -= (size_t)written;
        }
        return true;
    }

    juce::StreamingSocket listener;
    std::atomic<bool> stopping{false};
    std::atomic<int> dripped{0};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<juce::String, Answer> answers;
    juce::StringArray requested;
};
} // namespace zqk::test
