// What the program still holds when the service shuts down: its address and calls keep
// answering, refuse new work, and the service goes with the last of them (off its own
// threads, which have ended; the sanitizer build checks that memory). Alone in its
// process, since it shuts the process's one service down.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "port/telephony/service.h"
#include "port/telephony/telephony_service.h"
#include "service_fixture.h"

namespace korvane::telephony::testing {
namespace {

std::wstring NameOf(ITAddress* address) {
    BSTR name = nullptr;
    EXPECT_EQ(S_OK, address->get_AddressName(&name));
    std::wstring text = name != nullptr ? std::wstring(name, SysStringLen(name)) : L"";
    SysFreeString(name);
    return text;
}

TEST(ServiceLifetimeTest, ViewsHeldPastShutdownStillAnswerAndRefuseNewWork) {
    auto client = std::make_unique<Client>();
    ASSERT_NE(client->address, nullptr);
    HRESULT hr = E_FAIL;
    ITBasicCallControl* call = client->Call(OwnLine().c_str(), &hr);
    ASSERT_EQ(S_OK, hr);
    ASSERT_NE(call, nullptr);
    const std::wstring name = NameOf(client->address);
    ASSERT_EQ(name.rfind(L"sip:", 0), 0u);
    std::weak_ptr<Service> service = Service::Acquire();
    ASSERT_FALSE(service.expired());

    ShutdownService();

    EXPECT_EQ(NameOf(client->address), name);
    EXPECT_EQ(E_UNEXPECTED, call->Connect(VARIANT_FALSE));  // the loop takes no more work
    ITCallInfo* info = nullptr;
    ASSERT_EQ(S_OK, call->QueryInterface(IID_ITCallInfo, reinterpret_cast<void**>(&info)));
    CALL_STATE state = CS_DISCONNECTED;
    EXPECT_EQ(S_OK, info->get_CallState(&state));
    EXPECT_EQ(CS_IDLE, state);
    info->Release();

    // No second service starts for a TAPI object made afterwards.
    ITTAPI* late = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TAPI, nullptr, CLSCTX_INPROC_SERVER, IID_ITTAPI,
                                     reinterpret_cast<void**>(&late)));
    EXPECT_EQ(E_FAIL, late->Initialize());
    late->Release();

    // The last views: the service is deleted here.
    call->Release();
    EXPECT_FALSE(service.expired()) << "the address still holds it";
    client.reset();
    EXPECT_TRUE(service.expired()) << "the last view went and the service stayed";
}

}  // namespace
}  // namespace korvane::telephony::testing
