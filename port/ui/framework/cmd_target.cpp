/*
 * Finds the handler for a message in chained tables, from the object's own class up to the empty
 * map of CCmdTarget.
 */
#include "framework.h"

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig::End, {}}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

namespace {

bool Matches(const AFX_MSGMAP_ENTRY& e, UINT message, WPARAM wParam) {
    if (e.nMessage != message) return false;
    if (message != WM_COMMAND) return true;
    UINT id = LOWORD(wParam);
    // A command must match in code and in id range: wParam 0x00000001 is code 0 and id 1, and fits
    // an entry with nCode 0 and ids 1 to 1.
    return e.nCode == HIWORD(wParam) && e.nID <= id && id <= e.nLastID;
}

}  // namespace

bool CCmdTarget::DispatchMessageMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    LRESULT result = 0;
    // The first match wins, so a derived class's entry hides its base's. Handlers without a return
    // value leave the result at 0.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nSig != AfxSig::End; ++e) {
            if (!Matches(*e, message, wParam)) continue;
            switch (e->nSig) {
            case AfxSig::v_v:
                (this->*e->pfn.v_v)();
                break;
            case AfxSig::v_uL:
                (this->*e->pfn.v_uL)(static_cast<UINT>(wParam), lParam);
                break;
            case AfxSig::h_v:
                result = reinterpret_cast<LRESULT>((this->*e->pfn.h_v)());
                break;
            case AfxSig::l_wL:
                result = (this->*e->pfn.l_wL)(wParam, lParam);
                break;
            case AfxSig::End:
                break;
            }
            if (pResult) *pResult = result;
            return true;
        }
    }
    return false;
}
