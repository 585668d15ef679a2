// A registrar lookup that outlasts the service: the account's name server answers only
// after the program has shut the service down and let go of its last view. Alone in its
// process, with the lookup held up by the getaddrinfo below.
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "port/telephony/service.h"
#include "port/telephony/telephony_service.h"
#include "service_fixture.h"

namespace {

constexpr const char* kSlowHost = "slow-registrar.test";

// The name server: holds the lookup of kSlowHost until released (or a generous limit).
struct SlowNameServer {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
    bool answered = false;
} g_server;

const bool g_settings = [] {
    setenv("KORVANE_TELEPHONY_ACCOUNT", "sip:alice@slow-registrar.test", 1);
    setenv("KORVANE_TELEPHONY_REGISTRAR", "slow-registrar.test:5070", 1);
    return true;
}();

}  // namespace

// Stands in for the C library's in this process; every other name goes to the real one.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || std::strcmp(node, kSlowHost) != 0) return real(node, service, hints, result);
    std::unique_lock lock(g_server.mutex);
    g_server.asked = true;
    g_server.changed.notify_all();
    g_server.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_server.released; });
    g_server.answered = true;
    g_server.changed.notify_all();
    return EAI_NONAME;
}

namespace korvane::telephony::testing {
namespace {

TEST(LookupLifetimeTest, ALookupEndingAfterTheServiceIsGoneReachesNothing) {
    ASSERT_TRUE(g_settings);
    auto client = std::make_unique<Client>();
    ASSERT_NE(client->address, nullptr);
    {
        std::unique_lock lock(g_server.mutex);
        ASSERT_TRUE(g_server.changed.wait_for(lock, std::chrono::seconds(10), [] { return g_server.asked; }))
            << "the registrar was never looked up";
    }
    std::weak_ptr<Service> service = Service::Acquire();
    ASSERT_FALSE(service.expired());

    ShutdownService();
    client.reset();
    EXPECT_TRUE(service.expired()) << "the last view went and the service stayed";

    // The lookup ends now; a thread that still reached the service would touch freed
    // memory here (the sanitizer build reports it, the normal one may crash).
    {
        std::unique_lock lock(g_server.mutex);
        g_server.released = true;
        g_server.changed.notify_all();
        ASSERT_TRUE(g_server.changed.wait_for(lock, std::chrono::seconds(10), [] { return g_server.answered; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its post, had it one
}

}  // namespace
}  // namespace korvane::telephony::testing
