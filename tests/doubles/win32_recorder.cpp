/*
 * Defines PostMessageA and MessageBoxA so that they record their arguments instead of reaching a
 * window system. Each stores its record under one shared mutex, copies the current hook while
 * still locked, and runs that copy after unlocking. The state is global, so records, hooks and the
 * failure switch carry over from test to test until Reset.
 */
#include "win32_recorder.h"

#include <mutex>

namespace tapi_double {
namespace {

std::mutex g_mutex;
std::vector<PostedMessage> g_posted;
bool g_failPosts = false;
std::vector<ShownMessageBox> g_boxes;
std::function<void(const ShownMessageBox&)> g_onShow;
std::function<void(const PostedMessage&)> g_onPost;

}  // namespace

namespace posted {

std::vector<PostedMessage> Take() {
    std::lock_guard lock(g_mutex);
    std::vector<PostedMessage> out;
    // Swapping under the lock makes reading and emptying one step: a concurrent post lands in this
    // batch or the next.
    out.swap(g_posted);
    return out;
}

std::size_t Count() {
    std::lock_guard lock(g_mutex);
    return g_posted.size();
}

void FailPosts(bool fail) {
    std::lock_guard lock(g_mutex);
    g_failPosts = fail;
}

void OnPost(std::function<void(const PostedMessage&)> hook) {
    std::lock_guard lock(g_mutex);
    g_onPost = std::move(hook);
}

void Reset() {
    std::lock_guard lock(g_mutex);
    g_posted.clear();
    g_failPosts = false;
    g_onPost = nullptr;
}

}  // namespace posted

namespace boxes {

std::vector<ShownMessageBox> Take() {
    std::lock_guard lock(g_mutex);
    std::vector<ShownMessageBox> out;
    out.swap(g_boxes);
    return out;
}

void OnShow(std::function<void(const ShownMessageBox&)> hook) {
    std::lock_guard lock(g_mutex);
    g_onShow = std::move(hook);
}

void Reset() {
    std::lock_guard lock(g_mutex);
    g_boxes.clear();
    g_onShow = nullptr;
}

}  // namespace boxes
}  // namespace tapi_double

extern "C" BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    tapi_double::PostedMessage message{hWnd, Msg, wParam, lParam, std::this_thread::get_id()};
    std::function<void(const tapi_double::PostedMessage&)> hook;
    {
        std::lock_guard lock(tapi_double::g_mutex);
        // Leaves before the push and the hook copy, so a failed post triggers no hook.
        if (tapi_double::g_failPosts) return FALSE;
        tapi_double::g_posted.push_back(message);
        hook = tapi_double::g_onPost;
    }
    // Runs unlocked, so the hook may call posted::Take or post again; std::mutex is not recursive.
    if (hook) hook(message);
    return TRUE;
}

extern "C" int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    // Building a std::string from a null pointer is undefined, so null is recorded as empty text.
    tapi_double::ShownMessageBox box{hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "", uType};
    std::function<void(const tapi_double::ShownMessageBox&)> hook;
    {
        std::lock_guard lock(tapi_double::g_mutex);
        tapi_double::g_boxes.push_back(box);
        hook = tapi_double::g_onShow;
    }
    if (hook) hook(box);
    return IDOK;
}
