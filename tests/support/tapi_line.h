// The first address of a TAPI object, opened through the contract as the program's
// listener and dialer do: made by CoCreateInstance, initialised, with a sink advised
// for the events in the filter. Its owner has initialised COM and registered the
// TAPI class; the object is shut down when let go of.
#pragma once

#include <string>

#include "tapi.h"

namespace korvane::test_support {

class TapiLine {
public:
    TapiLine(ITTAPIEventNotification& sink, long eventFilter);
    ~TapiLine() { Close(); }
    TapiLine(const TapiLine&) = delete;
    TapiLine& operator=(const TapiLine&) = delete;

    // Empty once the address is there; what failed otherwise.
    const std::string& Error() const { return m_error; }
    ITTAPI* Tapi() const { return m_tapi; }
    ITAddress* Address() const { return m_address; }
    // The address's name: its SIP URI.
    std::string Name() const;
    // Whether the address offers video calls.
    bool OffersVideo() const;
    // Releases the address and shuts the TAPI object down.
    void Close();

private:
    ITTAPI* m_tapi = nullptr;
    ITAddress* m_address = nullptr;
    std::string m_error;
};

}  // namespace korvane::test_support
