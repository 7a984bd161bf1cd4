// Behind a proxy the worker asks the resolver for the proxy's host, as libcurl then
// does, not for the update host: where outside names resolve only through the proxy,
// the check still runs. The rule follows libcurl's reading of the environment.
#include "LocalConnectProxy.h"
#include "SilentNameServers.h"
#include "TemporaryHome.h"

#include "ui/kit/prefs/ZQKUpdateCheck.h"
#include "ui/kit/prefs/ZQKUpdateWorker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using namespace zqk::test;

namespace
{
using Environment = std::map<std::string, juce::String>;

EnvironmentReader readerOf (const Environment& environment)
{
    return [environment] (const char* name)
    {
        const auto found = environment.find (name);
        return found != environment.end() ? found->second : juce::String();
    };
}

// Every variable libcurl reads for a proxy, in both letter cases.
const char* const proxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets the row's variables for this process and puts back what was there before.
class ScopedProxyEnvironment
{
public:
    explicit ScopedProxyEnvironment (const Environment& environment)
    {
        for (const auto* name : proxyVariables)
        {
            if (const char* value = std::getenv (name))
                saved[name] = value;
            ::unsetenv (name);
        }
        for (const auto& [name, value] : environment)
            ::setenv (name.c_str(), value.toRawUTF8(), 1);
    }

    ~ScopedProxyEnvironment()
    {
        for (const auto* name : proxyVariables)
            ::unsetenv (name);
        for (const auto& [name, value] : saved)
            ::setenv (name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved;
};
} // namespace

TEST (UpdateProxyRule, HostsLookedUpForAnAddressTable)
{
    const juce::String https = "https://updates.zqk.test/version.txt";
    const struct
    {
        const char* name;
        juce::String address;
        Environment environment;
        juce::StringArray expected;
    } rows[] = {
        {"no proxy", https, {}, {"updates.zqk.test"}},
        {"https_proxy", https, {{"https_proxy", "http://proxy.lan:3128"}}, {"proxy.lan"}},
        {"HTTPS_PROXY without a scheme", https, {{"HTTPS_PROXY", "proxy.lan:3128"}}, {"proxy.lan"}},
        {"the lower-case form wins", https, {{"https_proxy", "a.lan"}, {"HTTPS_PROXY", "b.lan"}}, {"a.lan"}},
        {"user and password before the host",
         https,
         {{"https_proxy", "http://me:secret@proxy.lan:8080/"}},
         {"proxy.lan"}},
        {"an IPv6 proxy", https, {{"https_proxy", "http://[::1]:3128"}}, {"::1"}},
        {"all_proxy when the scheme has none", https, {{"all_proxy", "proxy.lan:1"}}, {"proxy.lan"}},
        {"ALL_PROXY", https, {{"ALL_PROXY", "proxy.lan:1"}}, {"proxy.lan"}},
        {"an empty https_proxy falls through to all_proxy",
         https,
         {{"https_proxy", ""}, {"all_proxy", "c.lan"}},
         {"c.lan"}},
        {"http_proxy is for http addresses", https, {{"http_proxy", "proxy.lan"}}, {"updates.zqk.test"}},
        {"http_proxy for an http address", "http://updates.zqk.test/v", {{"http_proxy", "proxy.lan"}}, {"proxy.lan"}},
        {"HTTP_PROXY is never read", "http://updates.zqk.test/v", {{"HTTP_PROXY", "proxy.lan"}}, {"updates.zqk.test"}},
        {"no_proxy names the host",
         https,
         {{"https_proxy", "p.lan"}, {"no_proxy", "updates.zqk.test"}},
         {"updates.zqk.test"}},
        {"no_proxy names its domain",
         https,
         {{"https_proxy", "p.lan"}, {"no_proxy", "zqk.test"}},
         {"updates.zqk.test"}},
        {"no_proxy with a leading dot, among others",
         https,
         {{"https_proxy", "p.lan"}, {"no_proxy", "localhost, .ZQK.test"}},
         {"updates.zqk.test"}},
        {"NO_PROXY", https, {{"https_proxy", "p.lan"}, {"NO_PROXY", "zqk.test"}}, {"updates.zqk.test"}},
        {"no_proxy *", https, {{"https_proxy", "p.lan"}, {"no_proxy", "*"}}, {"updates.zqk.test"}},
        {"no_proxy matches whole labels only",
         https,
         {{"https_proxy", "p.lan"}, {"no_proxy", "qk.test,test.zqk"}},
         {"p.lan"}},
        {"no_proxy for other hosts",
         https,
         {{"https_proxy", "p.lan"}, {"no_proxy", "example.org other.test"}},
         {"p.lan"}},
        {"socks5: libcurl looks the host up too",
         https,
         {{"https_proxy", "socks5://s.lan:1080"}},
         {"s.lan", "updates.zqk.test"}},
        {"socks5h: the proxy does", https, {{"https_proxy", "socks5h://s.lan:1080"}}, {"s.lan"}},
    };

    for (const auto& row : rows)
        EXPECT_EQ (hostsToLookUp (row.address, readerOf (row.environment)), row.expected) << row.name;
}

TEST (UpdateThroughProxy, CheckGoesThroughTheProxyUnlessNoProxyExemptsTheUpdateHost)
{
    // "<proxy>" stands for the local proxy's address; "<port>" for its port alone.
    const struct
    {
        const char* name;
        Environment environment;
        bool throughProxy;
    } rows[] = {
        {"https_proxy", {{"https_proxy", "<proxy>"}}, true},
        {"HTTPS_PROXY without a scheme", {{"HTTPS_PROXY", "127.0.0.1:<port>"}}, true},
        {"all_proxy", {{"all_proxy", "<proxy>"}}, true},
        {"no_proxy for other hosts", {{"https_proxy", "<proxy>"}, {"no_proxy", "localhost,example.org"}}, true},
        {"no_proxy covering the update host",
         {{"https_proxy", "<proxy>"}, {"no_proxy", "localhost, .zqk.test"}},
         false},
    };

    SilentNameServers nameServers;
    if (nameServers.lacksPrivilege())
        GTEST_SKIP() << nameServers.setUpProblem();
    ASSERT_TRUE (nameServers.setUpProblem().isEmpty()) << nameServers.setUpProblem();
    TrustedTestCertificate certificate ("updates.zqk.test");
    if (certificate.lacksPrivilege())
        GTEST_SKIP() << certificate.setUpProblem();
    ASSERT_TRUE (certificate.setUpProblem().isEmpty()) << certificate.setUpProblem();
    LocalConnectProxy proxy (certificate, "ZQK: 1.4.0\n");
    ASSERT_TRUE (proxy.isListening());

    // A name only the silent name server could tell: no answer ever comes for it.
    setVersionFileUrl ("https://updates.zqk.test/version.txt");

    for (const auto& row : rows)
    {
        TemporaryHome home; // the check is due
        Environment environment;
        for (auto [name, value] : row.environment)
            environment[name] =
                value.replace ("<proxy>", proxy.address()).replace ("<port>", juce::String (proxy.boundPort()));
        const ScopedProxyEnvironment scoped (environment);
        const auto requestsBefore = proxy.requests().size();

        startUpdateCheck();
        for (int waited = 0; waited < 10000 && isUpdateCheckRunning(); waited += 5)
            juce::Thread::sleep (5);
        EXPECT_FALSE (isUpdateCheckRunning()) << row.name;
        stopUpdateCheck();

        const auto requests = proxy.requests();
        if (row.throughProxy)
        {
            ASSERT_EQ (requests.size(), requestsBefore + 1) << row.name;
            EXPECT_EQ (requests[requestsBefore], "CONNECT updates.zqk.test:443 HTTP/1.1") << row.name;
            EXPECT_EQ (home.stored ("latestKnownVersion"), "1.4.0") << row.name;
            EXPECT_EQ (home.stored ("lastVersionCheckDate"), juce::Time::getCurrentTime().formatted ("%Y-%m-%d"))
                << row.name;
        }
        else
        {
            EXPECT_EQ (requests.size(), requestsBefore) << row.name << ": the proxy was used";
            EXPECT_EQ (home.stored ("latestKnownVersion"), "<absent>") << row.name;
            EXPECT_EQ (home.stored ("lastVersionCheckDate"), "<absent>") << row.name;
        }
    }

    setVersionFileUrl ({});
    setUpdateAvailable (false);
}
