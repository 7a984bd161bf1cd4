// A proxy on 127.0.0.1 (a free port the system picks), run on its own thread for one
// test, that stands in for the whole way out: it takes a CONNECT request, says yes,
// and then answers through the tunnel itself as the https server the client asked
// for, with a certificate made for that host name. Only this test process trusts that
// certificate: its PEM is bind-mounted over the system's CA bundle inside the private
// mount namespace every test process lives in (tests/support/PrivateShm.cpp).
#pragma once

#include <juce_core/juce_core.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace zqk::test
{
// A self-signed certificate for one host name, made trusted by bind-mounting its PEM over the
// system CA bundle for as long as this object lives.
class TrustedTestCertificate
{
public:
    explicit TrustedTestCertificate (const juce::String& hostName)
    {
        // A P-256 elliptic-curve key; if it or the certificate cannot be made, only problem is set
        // and nothing is mounted.
        key = EVP_EC_gen ("P-256");
        certificate = X509_new();
        if (key == nullptr || certificate == nullptr)
        {
            problem = "cannot make a key and a certificate";
            return;
        }
        // Version value 2 is X.509 v3, which the subjectAltName extension added below needs.
        X509_set_version (certificate, 2);
        ASN1_INTEGER_set (X509_get_serialNumber (certificate), 1);
        // Valid from one hour ago to 24 hours ahead, so small clock differences cannot make it
        // not-yet-valid or expired during a test.
        X509_gmtime_adj (X509_getm_notBefore (certificate), -3600);
        X509_gmtime_adj (X509_getm_notAfter (certificate), 24 * 3600);
        X509_set_pubkey (certificate, key);
        auto* name = X509_get_subject_name (certificate);
        X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*> (hostName.toRawUTF8()), -1, -1, 0);
        // Issuer equals subject: the certificate signs itself and is its own CA.
        X509_set_issuer_name (certificate, name);

        X509V3_CTX context;
        X509V3_set_ctx_nodb (&context);
        X509V3_set_ctx (&context, certificate, certificate, nullptr, nullptr, 0);
        const auto altName = "DNS:" + hostName;
        // Host-name checks read the subjectAltName, so "example.org" becomes "DNS:example.org"; if
        // the extension cannot be built, the certificate is still signed without it.
        if (auto* extension = X509V3_EXT_conf_nid (nullptr, &context, NID_subject_alt_name, altName.toRawUTF8()))
        {
            X509_add_ext (certificate, extension, -1);
            X509_EXTENSION_free (extension);
        }
        if (X509_sign (certificate, key, EVP_sha256()) == 0)
        {
            problem = "cannot sign the certificate";
            return;
        }

        BIO* memory = BIO_new (BIO_s_mem());
        PEM_write_bio_X509 (memory, certificate);
        char* data = nullptr;
        // BIO_get_mem_data points into the BIO's own memory, so the text is copied into pem before
        // BIO_free releases it.
        const auto size = BIO_get_mem_data (memory, &data);
        const juce::String pem (data, (size_t)size);
        BIO_free (memory);

        bundle = juce::File::createTempFile ("ca-bundle.pem");
        // The bind mount needs mount privilege; both the write and the mount failing end here with
        // problem set.
        if (!bundle.replaceWithText (pem, false, false, "\n") ||
            ::mount (bundle.getFullPathName().toRawUTF8(), bundlePath, nullptr, MS_BIND, nullptr) != 0)
        {
            // Lets a caller tell a missing privilege from any other failure, for example to skip
            // rather than fail.
            unprivileged = errno == EPERM || errno == EACCES;
            problem = "cannot bind a CA bundle over " + juce::String (bundlePath) + ": " +
                      juce::String (std::strerror (errno));
            return;
        }
        mounted = true;
        // Reading back through the mounted path confirms readers of bundlePath now see this PEM.
        if (juce::File (bundlePath).loadFileAsString() != pem)
            problem = juce::String (bundlePath) + " does not read as the one mounted over it";
    }

    // Unmounts before deleting the file behind the mount; MNT_DETACH detaches even while the path
    // is still in use.
    ~TrustedTestCertificate()
    {
        if (mounted)
            ::umount2 (bundlePath, MNT_DETACH);
        bundle.deleteFile();
        X509_free (certificate);
        EVP_PKEY_free (key);
    }

    // Copies are deleted because the object owns raw OpenSSL pointers and a mount, which two
    // copies would each release.
    TrustedTestCertificate (const TrustedTestCertificate&) = delete;
    TrustedTestCertificate& operator= (const TrustedTestCertificate&) = delete;

    // Empty when this process trusts the certificate, and nothing else.
    const juce::String& setUpProblem() const { return problem; }
    // True only when the mount failed with EPERM or EACCES.
    bool lacksPrivilege() const { return unprivileged; }

    // Owned here and freed in the destructor; LocalConnectProxy loads both into its TLS server
    // context.
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;

private:
    // Where Debian's libcurl (and OpenSSL) find the certificates they trust.
    static constexpr const char* bundlePath = "/etc/ssl/certs/ca-certificates.crt";

    // The temporary file that backs the mount.
    juce::File bundle;
    juce::String problem;
    bool mounted = false, unprivileged = false;
};

// A single thread accepts connections one at a time and handles each completely, tunnel included,
// before it accepts the next.
class LocalConnectProxy
{
public:
    // Every tunnel gets `body` as a 200 answer, whatever path it asks for.
    LocalConnectProxy (const TrustedTestCertificate& certificate, const juce::String& body)
        : answerBody (body.toStdString())
    {
        // On any failure here or below the constructor returns early, port stays 0, isListening is
        // false and no thread runs.
        context = SSL_CTX_new (TLS_server_method());
        if (context == nullptr || SSL_CTX_use_certificate (context, certificate.certificate) != 1 ||
            SSL_CTX_use_PrivateKey (context, certificate.key) != 1)
            return;

        // SOCK_CLOEXEC keeps the socket out of any child process the test starts.
        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // The port is 0 from the zeroed address, so bind takes a free port and getsockname reads
        // back the one chosen.
        socklen_t size = sizeof (address);
        if (listener < 0 || ::bind (listener, reinterpret_cast<sockaddr*> (&address), size) != 0 ||
            ::listen (listener, 8) != 0 || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &size) != 0)
            return;
        port = ntohs (address.sin_port);
        // Started last, once context, listener and port are all set, since serve reads them.
        thread = std::thread ([this] { serve(); });
    }

    ~LocalConnectProxy()
    {
        // serve checks stopping every 20 ms at most, but a connection already being handled
        // finishes before join returns.
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (listener >= 0)
            ::close (listener);
        SSL_CTX_free (context);
    }

    LocalConnectProxy (const LocalConnectProxy&) = delete;
    LocalConnectProxy& operator= (const LocalConnectProxy&) = delete;

    // Positive only when the listener is bound and the serving thread has started.
    bool isListening() const { return port > 0; }
    // Plain http, because the client speaks clear text to the proxy until its CONNECT is answered.
    juce::String address() const { return "http://127.0.0.1:" + juce::String (port); }
    int boundPort() const { return port; }

    // The first line of every request that came in, in order ("CONNECT host:443 HTTP/1.1").
    juce::StringArray requests() const
    {
        // requested is written on the serving thread, so every read takes the same mutex.
        const std::lock_guard<std::mutex> lock (mutex);
        return requested;
    }

    // Requests answered through a tunnel.
    int tunnelledAnswers() const { return answered.load(); }

private:
    void serve()
    {
        while (!stopping)
        {
            pollfd waiting{listener, POLLIN, 0};
            // The 20 ms poll timeout lets the loop notice stopping soon after the destructor sets
            // it.
            if (::poll (&waiting, 1, 20) <= 0)
                continue;
            const int client = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // SO_RCVTIMEO bounds each recv, and the TLS reads on the same socket, to 2 s.
            timeval patience{2, 0}; // a client that stops talking does not hold the proxy
            ::setsockopt (client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof (patience));
            handle (client);
            ::close (client);
        }
    }

    void handle (int client)
    {
        std::string head;
        char buffer[1024];
        // Reads until the blank line ending the head, capped near 16 KiB so an endless head cannot
        // grow without limit.
        while (head.find ("\r\n\r\n") == std::string::npos && head.size() < 16384)
        {
            const auto got = ::recv (client, buffer, sizeof (buffer), 0);
            // A timeout or hang-up ends the connection without recording any request.
            if (got <= 0)
                return;
            head.append (buffer, (size_t)got);
        }
        // Without a CRLF, find gives npos and the whole head is taken as the first line.
        const auto firstLine = head.substr (0, head.find ("\r\n"));
        {
            const std::lock_guard<std::mutex> lock (mutex);
            requested.add (firstLine);
        }
        // rfind at position 0 checks that the line starts with "CONNECT ".
        if (firstLine.rfind ("CONNECT ", 0) != 0)
        {
            sendAll (client, "HTTP/1.1 502 Only tunnels here\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // The client starts its TLS handshake only after this 200, so it must go out before
        // SSL_accept.
        sendAll (client, "HTTP/1.1 200 Connection established\r\n\r\n");

        // The TLS session runs over the same client socket; serve still closes the descriptor
        // after handle returns.
        SSL* tls = SSL_new (context);
        SSL_set_fd (tls, client);
        if (SSL_accept (tls) == 1)
        {
            std::string request;
            // The tunnelled request is read only to its end; its path is ignored and every request
            // gets the same body.
            while (request.find ("\r\n\r\n") == std::string::npos && request.size() < 16384)
            {
                const auto got = SSL_read (tls, buffer, sizeof (buffer));
                if (got <= 0)
                    break;
                request.append (buffer, (size_t)got);
            }
            // Content-Length counts answerBody's bytes, so a body "1.2.3" sends 5.
            const auto answer = "HTTP/1.1 200 Scripted\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string (answerBody.size()) + "\r\nConnection: close\r\n\r\n" + answerBody;
            // Only a complete write counts as answered.
            if (SSL_write (tls, answer.data(), (int)answer.size()) == (int)answer.size())
                ++answered;
            SSL_shutdown (tls);
        }
        SSL_free (tls);
    }

    // MSG_NOSIGNAL: a client that hung up must not take the test process down with SIGPIPE.
    static void sendAll (int client, const std::string& text)
    {
        // send may write only part of the text, so the loop resumes from sent until all is out.
        for (size_t sent = 0; sent < text.size();)
        {
            const auto written = ::send (client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (written <= 0)
                return;
            sent += (size_t)written;
        }
    }

    // Const and set before the thread starts, so the serving thread reads it without the mutex.
    const std::string answerBody;
    SSL_CTX* context = nullptr;
    int listener = -1;
    int port = 0;
    // Written by the destructor and read by the serving thread.
    std::atomic<bool> stopping{false};
    // Incremented on the serving thread, read by tunnelledAnswers on the test's.
    std::atomic<int> answered{0};
    std::thread thread;
    // Guards requested; mutable so the const requests() can lock it.
    mutable std::mutex mutex;
    juce::StringArray requested;
};
} // namespace zqk::test
