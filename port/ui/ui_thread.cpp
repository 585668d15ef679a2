/*
 * Compares the current thread with the one the application object lives on, then either runs the
 * work directly or sends it through that object's Qt event queue, with or without waiting for it.
 */
#include "ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <utility>

namespace korvane::ui {

bool OnUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

bool PostToUiThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    if (QThread::currentThread() == app->thread()) {
        fn();
        return true;
    }
    return QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

HRESULT CallOnUiThread(const std::function<HRESULT()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return E_UNEXPECTED;
    if (QThread::currentThread() == app->thread()) return fn();
    HRESULT hr = E_UNEXPECTED;
    // The lambda may capture locals by reference because this call blocks until it has run. From
    // the UI thread itself it would deadlock, hence the direct call above.
    if (!QMetaObject::invokeMethod(app, [&] { hr = fn(); }, Qt::BlockingQueuedConnection)) return E_UNEXPECTED;
    return hr;
}

}  // namespace korvane::ui
