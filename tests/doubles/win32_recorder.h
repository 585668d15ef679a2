// Recording stand-ins for PostMessageA and MessageBoxA, so the event path and
// call control run without a window system.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "win32.h"

namespace tapi_double {

struct PostedMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    std::thread::id thread;
};

struct ShownMessageBox {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};

// Thread-safe; the queue keeps the order in which posts happened.
namespace posted {
std::vector<PostedMessage> Take();  // everything posted so far, emptying the queue
std::size_t Count();
void FailPosts(bool fail);          // PostMessageA returns FALSE (and keeps nothing)
// Runs inside each successful PostMessageA, before it returns, as a receiver on
// another thread may handle the message at once.
void OnPost(std::function<void(const PostedMessage&)> hook);
void Reset();
}  // namespace posted

namespace boxes {
std::vector<ShownMessageBox> Take();
// Runs while each box is "shown", to look at the world at that moment.
void OnShow(std::function<void(const ShownMessageBox&)> hook);
void Reset();
}  // namespace boxes

}  // namespace tapi_double
